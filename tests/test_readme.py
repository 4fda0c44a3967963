"""The README holds: every Python block runs as written in an empty folder, its hints run on the pandas installed,
and every row of its tables holds against its source (the bench figures against bench/RESULTS.md, the tables of
services and sources against the package)."""

import importlib
import pathlib
import re
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")


def _table(header):
    """The rows (lists of cells) of the README table whose header line starts with ``header``."""
    lines = README[README.index(header) :].splitlines()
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
    assert cells == [
        "b",
        "what",
        "1e6; 2e6",
        "0.400 – 0.700; 1.100",
        "≤ 0.5; ≤ 1.33",
        "2 of 3 met; missed: y: time (1e6) 0.700",
    ]
    with pytest.raises(ValueError, match="no line of bench/RESULTS.md for b: 'z'"):
        readme_tables.row_cells(results, "b", "what", [["z"]])


def test_when_to_use_puts_the_coreset_beside_the_uniform_sample_at_each_size(readme_tables, monkeypatch):
    def line(bench, what, ours, reference, result="met"):
        return {
            "bench": bench,
            "what": what,
            "sizes": "2e+06 x 20",
            "ours": ours,
            "reference": reference,
            "ratio": 0.0,
            "target": "≤ 1",
            "result": result,
        }

    monkeypatch.setattr(readme_tables, "EXCESS_ROWS", [("rare class", "1:99 LG")])
    monkeypatch.setattr(readme_tables, "TIME_ROWS", [("k-means", "kmeans")])
    results = [
        line("quality", "1:99 LG m=1000: tree / uniform excess", "0.03 ", "0.16 "),
        line("quality", "1:99 LG m=5000: tree / uniform excess", "0.0006 ", "0.02 "),
        line("tree_services", "kmeans: build + fit vs full fit", "0.4129 s", "1.615 s"),
        line("tree_services", "kmeans: k-means cost", "4.001e+07 ", "3.999e+07 "),
        line("tree_services", "kmeans: k-means cost, coreset vs uniform sample", "1 ", "1 ", "info"),
    ]
    results[3]["ratio"] = 1.0005
    text = readme_tables.when_to_use(results)
    assert "| rare class | 3 % | 16 % | 0.06 % | 2 % |" in text
    prose = " ".join(text.split())
    assert "coreset's excess falls 50.0 to 50 times" in prose and "uniform sample's 8.0 to 8.0 times" in prose
    assert "| k-means | 0.41 s | 1.6 s | 1.000 |" in text and "2,000,000 rows of 20 columns" in prose
    with pytest.raises(ValueError, match="0 lines of bench/RESULTS.md for quality"):
        readme_tables.when_to_use(results[2:])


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


def _readme_blocks():
    """Every ```python block of the README, in order, as written."""
    return [b.split("```", 1)[0] for b in README.split("```python\n")[1:]]


README_BLOCKS = _readme_blocks()


def _check_tree_road(scope):
    proba = scope["proba"]
    assert proba.shape == (len(scope["X_test"]), 2) and np.allclose(proba.sum(axis=1), 1.0)
    assert len(scope["to_check"]["idx"]) == 100
    np.testing.assert_allclose(scope["same"].predict_proba(scope["X_test"]), proba)


def _check_coreset_class(scope):
    assert len(scope["idxs"]) == len(scope["weights"]) > 0
    assert scope["model"].score(scope["X"], scope["y"]) > 0.8


def _check_size_and_seed(scope):
    service = scope["service"]
    assert service.tree.coreset_size == 10_000 and service.random_state == 0


def _check_update_road(scope):
    df = scope["df"]
    assert df.loc[12, ["age", "spend"]].tolist() != [40, 120.0]  # the frame is the caller's: never written
    left = df["churned"].copy()
    left[[10, 11]] = [1, 0]
    left = left[df["spend"] <= 400]
    assert scope["service"].get_coreset()["n_represents"] == left.value_counts().to_dict()


def _check_sequence_ranges(scope):
    service, df = scope["service"], scope["df"]
    assert 0.5 < scope["score"] <= 1.0
    assert len(service.tree.levels[0]) == 8  # one leaf per day
    rows = service.get_coreset(seq_from="2024-01-07")
    assert set(df["day"].iloc[rows["ind"]].dt.day) == {7, 8}


# what each block must leave behind, found by a text the block holds
README_CHECKS = [
    ('build_from_file("train.parquet"', "get_cleaning_samples", _check_tree_road),
    ("remove_samples(", "update_features(", _check_update_road),
    ("CoresetLG(", "", _check_coreset_class),
    ("random_state = 0", "", _check_size_and_seed),
    ("seq_dependent_validate(", "", _check_sequence_ranges),
]


def test_every_readme_block_is_checked():
    assert len(README_BLOCKS) >= 3
    for block in README_BLOCKS:
        assert sum(a in block and b in block for a, b, _ in README_CHECKS) == 1, block


@pytest.mark.timeout(300)
@pytest.mark.usefixtures("isolated_config")
@pytest.mark.parametrize("block", README_BLOCKS, ids=[f"block{i}" for i in range(len(README_BLOCKS))])
def test_readme_block_runs_as_written_in_an_empty_folder(block):
    """Each block as the README shows it, in a fresh namespace and an empty working folder: a block that reads a
    file makes it first."""
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    pytest.importorskip("pyarrow")
    assert list(pathlib.Path(".").iterdir()) == []
    scope = {}
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        exec(compile(block, "README.md", "exec"), scope)
    check = next(f for a, b, f in README_CHECKS if a in block and b in block)
    check(scope)


@pytest.mark.parametrize("unit", ["ns", "us", "s"])
def test_the_date_hint_gives_seconds_whatever_the_unit_of_the_column(unit):
    import pandas as pd

    (hint,) = re.findall(r"`(\(df\[\"day\"\] - [^`]+)`", " ".join(README.split()))
    days = pd.Series(pd.to_datetime(["1970-01-02 00:00:00", "2024-03-01 12:00:01"])).dt.as_unit(unit)
    seconds = eval(hint, {"pd": pd, "df": pd.DataFrame({"day": days})})
    assert seconds.tolist() == [86_400, 1_709_294_401]
    assert "dayofweek" not in README and ".dt.day_of_week" in README
