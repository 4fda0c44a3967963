"""An editor that knows the API: mypy and pyright, run as a user's editor runs them, see veltrane through its stubs.

Both checkers read the same files once (one run each): the README's blocks and a user's script, which must pass;
a script of typical mistakes, each of which must be an error; a script importing every public module; and one that
reveals the type of every public method of the tree services, which must show the method's parameters. They read the
package from the source tree (its stubs beside the compiled modules, its plain modules as they are), as they would
read an installed copy: the editable install of the tests loads compiled modules through an import hook that type
checkers do not follow.
"""

import importlib
import importlib.util
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _sibling(name):
    """The test module ``name`` beside this one (its module-level names: the README's blocks, the stubbed
    modules)."""
    spec = importlib.util.spec_from_file_location(
        f"_type_checks_{name}", pathlib.Path(__file__).with_name(name + ".py")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_README, _STUBS = _sibling("test_readme"), _sibling("test_stubs")

# A user's script beside the README's blocks: a data manager of their choice, parameters left at None, a seed set
# on the service, a save loaded back.
USER_SCRIPT = """
from typing import Optional

import numpy as np
import pandas as pd

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset.algs import CoresetServiceLG
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR


def tree(manager: Optional[DataManagerSqlite] = None, size: Optional[int] = None) -> CoresetTreeServiceLG:
    service = CoresetTreeServiceLG(data_manager=manager, optimized_for="training", chunk_size=size,
                                   n_instances=None, coreset_params=None, data_params={"target": {"name": "y"}})
    service.random_state = 0
    service.random_state = np.random.default_rng(0)
    service.random_state = None
    return service


service = tree(DataManagerSqlite(), 1_000)
service.build_from_df(pd.DataFrame({"a": np.arange(10.0), "y": np.arange(10) % 2}))
service.fit()
coreset = service.get_coreset()
print(coreset["idx"], coreset["w"])
print(service.predict(np.zeros((2, 1))), type(service.model).__name__, service.is_classification)
path: str = service.save("saved", name="mine")
same = CoresetTreeServiceLG.load("saved", name="mine", data_manager=None)
same.build(np.zeros((10, 1)), np.arange(10) % 2, copy=True)
regression = CoresetTreeServiceLR(optimized_for="training", data_manager=DataManagerHDF5(), working_directory=None)
clusters = CoresetTreeServiceKMeans(optimized_for=["training", "cleaning"], k=4, chunk_by=None)
plain = CoresetServiceLG(data_manager=None, coreset_size=100)
plain.build(np.zeros((10, 1)), np.arange(10) % 2)
plain.fit()
"""

# Each line marked "# mistake" must be an error in both checkers, and no other line.
MISTAKES = """
import numpy as np

from veltrane.services.coreset.algs import CoresetServiceLG
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

X, y = np.zeros((10, 2)), np.arange(10) % 2
service = CoresetTreeServiceLG(optimized_for="training")
service.build(X, y)
service.fitt()  # mistake: a misspelled method
service.build(X, y, chunk_sise=5)  # mistake: a keyword build does not take
plain = CoresetServiceLG(coreset_size="100")  # mistake: a size given as text
tree = CoresetTreeServiceLG(optimized_for="training", chunk_size="1000")  # mistake: a chunk size given as text
"""

# The decorators of public methods hand on the signature they wrap: each line marked "# reveal" shows it.
DECORATED = """
from veltrane.services._docblocks import fill_doc
from veltrane.services._guard import changes_service, reads_service
from veltrane.utils import telemetry, unsupported_method_in


@telemetry
@changes_service
@reads_service
@fill_doc
def f(a: int, *, b: str = "") -> float:
    return 0.0


@fill_doc(block="text")
def g(a: int, *, b: str = "") -> float:
    return 0.0


reveal_type(f)  # reveal
reveal_type(g)  # reveal
reveal_type(unsupported_method_in("C")(g))  # reveal
"""

TREE_SERVICES = [
    f"veltrane.services.coreset_tree.{m}" for m in ("analytics", "dtc", "dtr", "kmeans", "lg", "lr", "svd")
]


def _tree_service_methods():
    """(class, method name, its parameter names) of every public method of the tree services."""
    out = []
    for name in TREE_SERVICES:
        module = importlib.import_module(name)
        for cls in (v for v in map(module.__dict__.get, _STUBS.public_names(module)) if inspect.isclass(v)):
            for method in sorted(n for n in dir(cls) if not n.startswith("_")):
                owner = next(k for k in cls.__mro__ if method in vars(k))
                if owner.__module__.startswith("veltrane") and inspect.isroutine(getattr(cls, method)):
                    params = inspect.signature(getattr(cls, method)).parameters
                    out.append((cls, method, [p for p in params if p not in ("self", "cls")]))
    return out


def _reveal_script(methods):
    """A script revealing the type of each method, one a line, and the numbers of those lines."""
    classes = list(dict.fromkeys(c for c, _, _ in methods))
    lines = [f"from {c.__module__} import {c.__name__}" for c in classes]
    lines += ["", "", "def reveal(" + ", ".join(f"s{i}: {c.__name__}" for i, c in enumerate(classes)) + ") -> None:"]
    lines += [f"    reveal_type(s{classes.index(c)}.{m})" for c, m, _ in methods]
    first = len(lines) - len(methods) + 1
    return "\n".join(lines) + "\n", range(first, first + len(methods))


# mypy's settings: the package's modules followed as an installed package's (their inner errors not reported) but for
# the stubs, which it reads as given; libraries without types of their own, such as pandas, taken as untyped. A stub
# states its classes as the code makes them: a family service may override a method with other parameters, and its
# mix-ins may differ.
MYPY_INI = """[mypy]
follow_imports = silent
disable_error_code = import-untyped

[mypy-veltrane.*]
disable_error_code = import-untyped, override, misc
"""


def _mypy(folder, files):
    """[(file, line, severity, message)] of one mypy run over ``files`` (a file of the package by its path in the
    source tree, any other by its name)."""
    config = folder / "mypy.ini"
    config.write_text(MYPY_INI, encoding="utf-8")
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(config),
            "--cache-dir",
            str(folder / "cache"),
            "--no-error-summary",
            "--no-pretty",
            *files,
        ],
        cwd=folder,
        env=dict(os.environ, MYPYPATH=str(ROOT)),
        capture_output=True,
        text=True,
    )
    found = [m.groups() for m in re.finditer(r"^([^:\n]+\.pyi?):(\d+): (error|note): (.*)$", run.stdout, re.M)]
    assert run.returncode in (0, 1) and (found or not run.stdout.strip()), run.stdout + run.stderr
    paths = [pathlib.Path(f) if pathlib.Path(f).is_absolute() else folder / f for f, _, _, _ in found]
    return [
        (str(p.relative_to(ROOT)) if p.is_relative_to(ROOT) else p.name, int(line), kind, text)
        for p, (_, line, kind, text) in zip(paths, found)
    ]


def _pyright(folder, files):
    """[(file name, line, severity, message)] of one pyright run over ``files``: the stubs from the source tree
    (``extraPaths``), the other libraries from this interpreter's environment. A stub whose compiled module lies
    elsewhere is no finding (``reportMissingModuleSource``): an installed copy holds both."""
    config = {"extraPaths": [str(ROOT)], "pythonVersion": "3.11", "reportMissingModuleSource": False}
    (folder / "pyrightconfig.json").write_text(json.dumps(config), encoding="utf-8")
    run = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *files],
        cwd=folder,
        capture_output=True,
        text=True,
    )
    try:
        report = json.loads(run.stdout)
    except ValueError:
        pytest.fail("pyright gave no report:\n" + run.stdout + run.stderr)
    return [
        (
            pathlib.Path(d["file"]).name,
            d["range"]["start"]["line"] + 1,
            {"information": "note"}.get(d["severity"], d["severity"]),
            d["message"],
        )
        for d in report["generalDiagnostics"]
    ]


REVEALED = _tree_service_methods()


@pytest.fixture(scope="module")
def findings(tmp_path_factory):
    """{checker: its findings} over the README's blocks, the user's script, the mistakes, the imports of every public
    module and the revealed methods."""
    folder = tmp_path_factory.mktemp("type_checks")
    scripts = {f"block{i}.py": block for i, block in enumerate(_README.README_BLOCKS)}
    scripts["user_script.py"] = USER_SCRIPT
    scripts["mistakes.py"] = MISTAKES
    scripts["imports.py"] = "".join(f"import {name}\n" for name in _STUBS.PUBLIC)
    scripts["reveal.py"] = _reveal_script(REVEALED)[0]
    scripts["decorated.py"] = DECORATED
    for name, text in scripts.items():
        (folder / name).write_text(text, encoding="utf-8")
    stubs = [str(_STUBS._stub_path(name)) for name in _STUBS.STUBBED]
    return {"mypy": _mypy(folder, list(scripts) + stubs), "pyright": _pyright(folder, list(scripts))}


CHECKERS = ["mypy", "pyright"]


@pytest.mark.timeout(900)
@pytest.mark.parametrize("checker", CHECKERS)
def test_the_readme_a_users_script_and_every_public_module_pass(findings, checker):
    errors = [
        f for f in findings[checker] if f[2] == "error" and f[0] not in ("mistakes.py", "reveal.py", "decorated.py")
    ]
    assert errors == []


def test_mypy_reads_every_stub_without_error(findings):
    """A stub mypy cannot read, a type it names wrongly, are errors here; in an installed package mypy does not
    report them, and takes what it could not read as Any."""
    assert [f for f in findings["mypy"] if f[0].endswith(".pyi") and f[2] == "error"] == []


@pytest.mark.parametrize("checker", CHECKERS)
def test_each_mistake_is_an_error(findings, checker):
    marked = {i for i, line in enumerate(MISTAKES.splitlines(), 1) if "# mistake" in line}
    assert len(marked) == 4
    assert {line for name, line, kind, _ in findings[checker] if name == "mistakes.py" and kind == "error"} == marked


@pytest.mark.parametrize("checker", CHECKERS)
def test_every_public_method_of_the_tree_services_shows_its_parameters(findings, checker):
    """``reveal_type`` of each method shows a callable with every parameter of the method, never ``Any`` (pyright
    shows ``*args, **kwargs`` as ``...``)."""
    where = _reveal_script(REVEALED)[1]
    revealed = {line: text for name, line, kind, text in findings[checker] if name == "reveal.py" and kind == "note"}
    assert not [f for f in findings[checker] if f[0] == "reveal.py" and f[2] == "error"]
    assert len(REVEALED) > 7 * 30
    wrong = []
    for line, (cls, method, params) in zip(where, REVEALED):
        text = revealed.get(line, "").replace("(...)", "(*args, **kwargs)")
        if text.endswith('"Any"') or not all(re.search(rf"\b{p}\b", text) for p in params):
            wrong.append(f"{cls.__name__}.{method}{params}: {text}")
    assert wrong == []


@pytest.mark.parametrize("checker", CHECKERS)
def test_the_decorators_of_public_methods_keep_the_signature(findings, checker):
    marked = {i for i, line in enumerate(DECORATED.splitlines(), 1) if "# reveal" in line}
    revealed = {line: text for name, line, kind, text in findings[checker] if name == "decorated.py" and kind == "note"}
    assert set(revealed) == marked and not [f for f in findings[checker] if f[0] == "decorated.py" and f[2] == "error"]
    for text in revealed.values():
        assert re.search(r"\(a: int, \*, b: str =.*\) -> float", text), text
