"""Every row of the README's tables holds against its source: the bench table against bench/RESULTS.md, the tables of
services and sources against the package. (tests/test_examples.py runs the README's code blocks.)"""

import importlib
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")


def _table(header):
    """The rows (lists of cells) of the README table whose header line starts with ``header``."""
    lines = README[README.index(header):].splitlines()
    rows = []
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in re.split(r"(?<!\\)\|", line.strip()[1:-1])])
    return rows


def _names(cell):
    return re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)", cell)


def _tree_service(cell):
    """The tree service class a cell of the family table names, from the module the README says."""
    (name,) = _names(cell)
    module = name.replace("CoresetTreeService", "").lower()
    return getattr(importlib.import_module(f"veltrane.services.coreset_tree.{module}"), name)


@pytest.fixture(scope="module")
def readme_tables():
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        yield importlib.import_module("_readme_tables")
    finally:
        sys.path.remove(str(ROOT / "bench"))


def test_the_bench_table_is_the_one_made_from_results(readme_tables):
    """Run ``python bench/_readme_tables.py`` when this fails: the README says what bench/RESULTS.md says."""
    assert readme_tables.readme_with_table(README) == README


def test_a_bench_row_reads_its_figures_and_verdict_from_its_lines(readme_tables):
    results = [
        {"bench": "b", "what": "x: time", "sizes": "1e6", "ratio": 0.4, "target": "≤ 0.5", "result": "met"},
        {"bench": "b", "what": "y: time", "sizes": "1e6", "ratio": 0.7, "target": "≤ 0.5", "result": "MISSED"},
        {"bench": "b", "what": "x: memory", "sizes": "2e6", "ratio": 1.1, "target": "≤ 1.333333", "result": "met"},
        {"bench": "b", "what": "x: info", "sizes": "2e6", "ratio": 9.0, "target": "", "result": "info"},
    ]
    cells = readme_tables.row_cells(results, "b", "what", [[r": time"], [r"^x: (memory|info)"]])
    assert cells == ["b", "what", "1e6; 2e6", "0.400 – 0.700; 1.100", "≤ 0.5; ≤ 1.33",
                     "2 of 3 met; missed: y: time (1e6) 0.700"]
    with pytest.raises(ValueError, match="no line of bench/RESULTS.md for b: 'z'"):
        readme_tables.row_cells(results, "b", "what", [["z"]])


FAMILIES = _table("| family | tree service |")
for _above, _row in zip(FAMILIES, FAMILIES[1:]):
    _row[3] = _above[3] if _row[3] == "as above" else _row[3]


@pytest.mark.parametrize("row", FAMILIES, ids=[r[0] for r in FAMILIES])
def test_every_service_of_the_family_table_is_where_the_readme_says(row):
    _, tree, plain, _ = row
    assert _tree_service(tree).__name__ in tree
    algs = importlib.import_module("veltrane.services.coreset.algs")
    for name in _names(plain):
        assert hasattr(algs, name), name


SOURCES = _table("| source | build method |")


@pytest.mark.parametrize("row", SOURCES, ids=[r[0] for r in SOURCES])
def test_every_tree_service_has_each_build_method_of_the_sources_table(row):
    method = re.match(r"`(\w+)\(", row[1]).group(1)
    for _, tree, _, _ in FAMILIES:
        cls = _tree_service(tree)
        assert callable(getattr(cls, method, None)), (cls.__name__, method)


def _fitted_model_named_in(service, cell, X):
    """Fit ``service`` on rows fit for its family; whether the cell names the class of the model it trained."""
    import numpy as np

    if not service.is_supervised:
        service.build(X)
    else:
        service.build(X, (X[:, 0] > 0).astype(int) if service.is_classification else X @ np.array([1.0, 2.0, 3.0]))
    service.fit()
    model = type(service.model)
    library = {"xgboost": "XGBoost", "lightgbm": "LightGBM", "catboost": "CatBoost"}.get(model.__module__.split(".")[0])
    return f"`{model.__name__}`" in cell or (library is not None and cell.startswith(library))


@pytest.mark.parametrize("row", [r for r in FAMILIES if "Analytics" not in r[1]], ids=lambda r: r[0])
def test_every_service_trains_the_default_model_the_family_table_names(row, tmp_path):
    import numpy as np

    X = np.random.default_rng(0).normal(size=(400, 3))
    cell = row[3]
    tree = _tree_service(row[1])(optimized_for="training", working_directory=str(tmp_path))
    assert _fitted_model_named_in(tree, cell.split("; plain:")[0], X), type(tree.model)
    algs = importlib.import_module("veltrane.services.coreset.algs")
    for name in _names(row[2]):
        plain = getattr(algs, name)(working_directory=str(tmp_path))
        assert _fitted_model_named_in(plain, cell.split("; plain:")[-1].strip(), X), type(plain.model)
