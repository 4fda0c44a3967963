"""The package's layers import downwards: the data and core layers never import the services, the saves (the format,
commit, reading and checks of a saved service, used by the stores and the services) import neither, no two packages
import each other, and the records the services and the data layer offer (parameter records, row records) are the bottom
layer's own objects, pickled under their public names. The import walks read the source tree beside this folder (the
installed package holds no .pyx)."""

import collections
import importlib
import pathlib
import pickle
import re

import pytest

from veltrane import _dataset, _params
from veltrane.data import common as data_common
from veltrane.data import helpers as data_helpers
from veltrane.services import common

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "veltrane"


def _imports_of(package):
    """An import statement (at any indentation) that names the package ``package`` of veltrane, absolutely or from a
    parent package."""
    return re.compile(
        r"^\s*(from\s+(veltrane\.%(p)s\b|veltrane\s+import\s+.*\b%(p)s\b|\.+%(p)s\b)"
        r"|import\s+veltrane\.%(p)s\b|cimport\s+veltrane\.%(p)s\b)" % {"p": package},
        re.MULTILINE,
    )


SERVICES_IMPORT = _imports_of("services")


def _sources(layer):
    return sorted(p for p in (PACKAGE / layer).rglob("*") if p.suffix in (".py", ".pyx", ".pxd"))


# Each layer below the services, and the layers above it that it never imports. The saves sit between the core (the
# tree's state) and the data layer (whose stores check their saved files with them).
LAYERS = [("data", "services"), ("core", "services"), ("_saves", "services"), ("_saves", "data")]


@pytest.mark.parametrize("layer, upper", LAYERS)
def test_lower_layers_import_nothing_from_the_layers_above(layer, upper):
    sources = _sources(layer)
    assert len(sources) > 5  # the walk found the layer's modules
    assert layer == "_saves" or any(p.suffix == ".pyx" for p in sources)  # compiled ones included
    upward = [
        f"{p.relative_to(PACKAGE)}: {m.group(0).strip()}"
        for p in sources
        for m in _imports_of(upper).finditer(p.read_text(encoding="utf-8"))
    ]
    assert upward == []


# The bottom layer: modules at the package's top that every layer may import.
BOTTOM = ["_params.py", "_libraries.py", "_dataset.py", "_pandas_cells.pyx", "_stack.py"]


@pytest.mark.parametrize("module", BOTTOM)
def test_the_bottom_layer_imports_nothing_of_the_package_but_itself(module):
    source = (PACKAGE / module).read_text(encoding="utf-8")
    imported = re.findall(r"^\s*(?:from|c?import)\s+((?:veltrane\b|\.)[\w.]*)", source, re.MULTILINE)
    assert [m for m in imported if m not in {"veltrane." + pathlib.Path(b).stem for b in BOTTOM}] == []


@pytest.mark.parametrize(
    "line, upward",
    [
        ("from veltrane.services.common import CategoricalEncoding", True),
        ("    from veltrane.services import helpers", True),
        ("import veltrane.services.helpers as h", True),
        ("from veltrane import services", True),
        ("from ..services import common", True),
        ("from veltrane._params import CategoricalEncoding", False),
        ("# the services import from here", False),
        ("from veltrane.services_extra import x", False),
    ],
)
def test_the_walk_tells_an_import_of_the_services(line, upward):
    assert bool(SERVICES_IMPORT.search(line)) is upward


@pytest.mark.parametrize(
    "line, upward",
    [
        ("from veltrane.data.storage.store_router import StorageManager", True),
        ("from veltrane import data", True),
        ("from ..data import helpers", True),
        ("from veltrane.data_extra import x", False),
        ("from veltrane._dataset import Dataset", False),
    ],
)
def test_the_walk_tells_an_import_of_the_data_layer(line, upward):
    assert bool(_imports_of("data").search(line)) is upward


def _import_statements(package):
    """An import statement of ``package`` (absolute or relative): groups the module from which names are imported
    and the names (up to the statement's end), or the module imported whole."""
    return re.compile(
        r"^[ \t]*(?:from[ \t]+(\.+[\w.]*|%s\b[\w.]*)[ \t]+c?import[ \t]+(\([^)]*\)|[^\n#]*)"
        r"|c?import[ \t]+(%s\b[\w.]*))" % (package, package),
        re.MULTILINE,
    )


def _unit(root, dotted):
    """The unit of the import graph that holds the module ``dotted``: a module at the package's top is a unit of
    its own, any other module belongs to its sub-package; a private sub-package of a sub-package (``data/_sql/``,
    the modules of one concern of the data layer) belongs to the sub-package above it. None for a name that is no
    module or package there."""
    parts = dotted.split(".")[1:]
    while parts:
        path = root.joinpath(*parts)
        if path.is_dir():
            return _folded(root, parts)
        if any(path.with_suffix(s).is_file() for s in (".py", ".pyx", ".pxd")):
            return _folded(root, parts if len(parts) == 1 else parts[:-1])
        parts = parts[:-1]
    return None


def _folded(root, parts):
    while len(parts) > 1 and parts[-1].startswith("_"):
        parts = parts[:-1]
    return ".".join([root.name] + parts)


def package_imports(root):
    """{unit: {units it imports}} over every .py, .pyx and .pxd file under ``root`` (the package's folder); a
    package's ``__init__`` is left out: it only gathers what its modules define."""
    graph = collections.defaultdict(set)
    statements = _import_statements(root.name)
    for path in root.rglob("*"):
        if path.suffix not in (".py", ".pyx", ".pxd") or path.stem == "__init__":
            continue
        here = [root.name, *path.relative_to(root).with_suffix("").parts]
        me = _unit(root, ".".join(here))
        for m in statements.finditer(path.read_text(encoding="utf-8")):
            module = m.group(1) or m.group(3)
            if module.startswith("."):
                level = len(module) - len(module.lstrip("."))
                module = ".".join(here[:-level] + ([module.lstrip(".")] if module.lstrip(".") else []))
            names = re.findall(r"\w+(?:\s+as\s+\w+)?", m.group(2) or "")
            targets = [_unit(root, module + "." + n.split()[0]) for n in names] if m.group(1) else []
            targets = [t for t in targets if t is not None] or [_unit(root, module)]
            graph[me].update(t for t in targets if t not in (None, me))
    return graph


def import_cycles(graph):
    """The groups of two or more units that import each other, directly or through others (each sorted)."""
    reach = {}
    for start in graph:
        seen, todo = set(), [start]
        while todo:
            for nxt in graph.get(todo.pop(), ()):
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        reach[start] = seen
    groups = {tuple(sorted(u for u in reach if u == a or (u in reach[a] and a in reach[u]))) for a in reach}
    return sorted(g for g in groups if len(g) > 1)


def _package(tmp_path, files):
    """A package "pkg" under ``tmp_path`` of the files ``files`` ({path in the package: source}); its folder."""
    root = tmp_path / "pkg"
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text + "\n")
    return root


def test_no_two_packages_import_each_other():
    graph = package_imports(PACKAGE)
    # the walk sees the imports of plain and compiled modules
    assert "veltrane.data.storage" in graph["veltrane.data"] and "veltrane.core" in graph["veltrane.core.coreset"]
    assert import_cycles(graph) == []


@pytest.mark.parametrize(
    "files, cycles",
    [
        ({"a/x.py": "from pkg.b.y import f", "b/y.pyx": "from pkg.a import x"}, [("pkg.a", "pkg.b")]),
        (
            {"a/x.py": "from ..b import y", "b/y.py": "import pkg.c.z", "c/z.pyx": "from pkg.a.x import (\n    g,\n)"},
            [("pkg.a", "pkg.b", "pkg.c")],
        ),
        ({"top.pyx": "from pkg.b.y import f", "b/y.py": "from pkg import top"}, [("pkg.b", "pkg.top")]),
        ({"a/x.py": "from pkg.b.y import f", "b/y.py": "from pkg import top", "top.py": "x = 1"}, []),
        ({"a/x.py": "from pkg.a.w import f\n# from pkg.b import y", "a/w.py": "", "b/y.py": "from pkg.a import x"}, []),
        # a private sub-package is its package's own modules: no cycle with it, one through it
        ({"a/x.py": "from pkg.a._c.y import f", "a/_c/y.py": "from pkg.a import x"}, []),
        ({"a/_c/y.py": "from pkg.b import z", "b/z.py": "from pkg.a import x", "a/x.py": ""}, [("pkg.a", "pkg.b")]),
        ({"_s/y.py": "from pkg.b import z", "b/z.py": "from pkg._s import y"}, [("pkg._s", "pkg.b")]),
    ],
)
def test_the_cycle_walk_finds_packages_that_import_each_other(tmp_path, files, cycles):
    assert import_cycles(package_imports(_package(tmp_path, files))) == cycles


def top_packages(graph):
    """``graph`` with every unit folded into the package at the top that holds it (``veltrane.core.tree`` into
    ``veltrane.core``); a module at the package's top stays a unit of its own."""
    top = {}
    for unit, targets in graph.items():
        for target in targets:
            a, b = (".".join(u.split(".")[:2]) for u in (unit, target))
            if a != b:
                top.setdefault(a, set()).add(b)
    return top


def test_no_package_imports_another_that_imports_it_back():
    graph = top_packages(package_imports(PACKAGE))
    # the walk sees the data layer's imports of the core and both layers' imports of the row records
    assert "veltrane.core" in graph["veltrane.data"] and "veltrane._dataset" in graph["veltrane.core"]
    assert import_cycles(graph) == []


@pytest.mark.parametrize(
    "files, cycles",
    [
        # a sub-package imports a package whose other sub-package imports it back: a cycle of the packages only
        ({"a/x/m.py": "from pkg.b.y import f", "b/y.py": "from pkg.a.z import g", "a/z.py": ""}, [("pkg.a", "pkg.b")]),
        ({"a/x/m.pyx": "from ...b import y", "b/y.py": "from ..a import z", "a/z.py": ""}, [("pkg.a", "pkg.b")]),
        # both import a module at the top: no cycle
        ({"a/x/m.py": "from pkg.b.y import f", "b/y.py": "from pkg import top", "top.py": "x = 1"}, []),
    ],
)
def test_packages_fold_their_sub_packages(tmp_path, files, cycles):
    assert import_cycles(top_packages(package_imports(_package(tmp_path, files)))) == cycles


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


@pytest.mark.parametrize(
    "record",
    [
        _params.CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}),
        _params.PreprocessingParams(missing_values_params={"a": 1}),
        _params.DataTuningParamsClassification(coreset_size=[10, 20], class_size=[{"a": 3}]),
    ],
)
def test_records_pickle_under_their_public_home(record):
    data = pickle.dumps(record, protocol=4)
    assert b"veltrane.services.common" in data and b"veltrane._params" not in data
    assert pickle.loads(data) == record


def test_a_record_pickles_as_it_did_before_the_move():
    assert pickle.dumps(_params.CoresetParamsLG(class_weight={0: 1.0, 1: 2.5}), protocol=4) == SAVED


@pytest.mark.parametrize(
    "home, name",
    [(data_common, n) for n in ("Dataset", "SPARSE_THRESHOLD", "length_mismatch")]
    + [(data_helpers, n) for n in ("FrameRows", "text_shared_to_numpy")],
)
def test_the_data_layer_offers_the_bottom_layers_row_records(home, name):
    assert getattr(home, name) is getattr(_dataset, name)


# Dataset(ind=[1, 2], y=["a", "b"]) as pickled while the record was defined in veltrane.data.common (protocol 4).
SAVED_ROWS = (
    b"\x80\x04\x95B\x00\x00\x00\x00\x00\x00\x00\x8c\x14veltrane.data.common\x94\x8c\x07Dataset\x94\x93\x94(]\x94"
    b"(K\x01K\x02eN]\x94(\x8c\x01a\x94\x8c\x01b\x94eNNNNt\x94\x81\x94."
)


def test_a_row_record_pickled_before_the_move_loads_and_pickles_as_it_was():
    rows = pickle.loads(SAVED_ROWS)
    assert type(rows) is _dataset.Dataset and rows == _dataset.Dataset(ind=[1, 2], y=["a", "b"])
    assert pickle.dumps(rows, protocol=4) == SAVED_ROWS


def test_frame_rows_pickle_under_their_public_home():
    import pandas as pd

    rows = _dataset.FrameRows(pd.DataFrame({"n": [1.0, 2.0], "t": ["a", None]}))
    data = pickle.dumps(rows, protocol=4)
    assert b"veltrane.data.helpers" in data and b"veltrane._dataset" not in data
    pd.testing.assert_frame_equal(pickle.loads(data).frame, rows.frame)


# The build's modules moved into one package; each old path is the moved module itself, a name of it as an old
# pickle names it included.
MOVED = [
    ("veltrane.services._build_road", "veltrane.services._build.road", "BuildRoad"),
    ("veltrane.services._datasets", "veltrane.services._build.datasets", "norm_datasets"),
    ("veltrane.services._sources", "veltrane.services._build.sources", "FrameSource"),
    ("veltrane.services._input_checks", "veltrane.services._build.checks", "cleaning_sample_sizes"),
    ("veltrane.services.coreset_tree._building", "veltrane.services._build.tree", "TreeBuildRoad"),
    ("veltrane.services.coreset_tree._undo", "veltrane.services._build.undo", "_restored_on_failure"),
]


@pytest.mark.parametrize("old, new, name", MOVED)
def test_an_old_module_path_is_the_moved_module(old, new, name):
    module = importlib.import_module(new)
    assert importlib.import_module(old) is module
    assert pickle.loads(b"c%s\n%s\n." % (old.encode(), name.encode())) is getattr(module, name)
