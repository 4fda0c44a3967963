"""Every script in examples/ runs to the end on small data and prints what it promises; every README block runs
as written."""

import gc
import os
import pathlib
import runpy
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# what every family's script prints: its three roads, the excess of each sample, whether the coreset road paid
ROADS = ("\ncoreset tree ", "\nuniform sample (5 draws)", "\nevery row ", "\nexcess over every row (",
         "\nthe coreset road ")
# script, texts its output must hold
CASES = [
    ("quickstart.py", ("\ncoreset tree, local file", "\nuniform sample (5 draws)", "\nevery row ",
                       "\nthe coreset road ")),
    ("classification.py", ROADS + ("rows most worth checking",)),
    ("regression.py", ROADS + ("held-out MSE",)),
    ("decision_trees.py", ROADS + ("held-out 1 - AUC",)),
    ("clustering.py", ROADS + ("cost on every row",)),
    ("svd_pca.py", ROADS + ("unexplained share",)),
    ("sensitivity_estimation.py", ("new rows scored",)),
    ("analytics_export.py", ("frequent rows; first lines", "probability table: ")),
]


def test_every_example_is_run():
    assert sorted(p.name for p in EXAMPLES.glob("[!_]*.py")) == sorted(case[0] for case in CASES)


@pytest.mark.usefixtures("isolated_config")
@pytest.mark.parametrize("script, expected", CASES, ids=[c[0] for c in CASES])
def test_example_runs(script, expected, monkeypatch, capsys):
    environ = dict(os.environ)
    monkeypatch.setattr(sys, "argv", [script, "3000"])
    monkeypatch.syspath_prepend(str(EXAMPLES))
    try:
        runpy.run_path(str(EXAMPLES / script), run_name="__main__")
    finally:  # the quickstart points the AWS settings at its own S3 server
        os.environ.clear()
        os.environ.update(environ)
        sys.modules.pop("_data", None)
    out = "\n" + capsys.readouterr().out  # every text that starts a line follows a new line
    assert all(text in out for text in expected), out
    gc.collect()
    assert not pathlib.Path(".veltrane_cache").exists()  # the services took their cache folders with them
    assert sorted(p.name for p in pathlib.Path(".").iterdir()) == []  # nothing else left behind either


def _readme_blocks():
    """Every ```python block of the README, in order, as written."""
    text = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    return [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]


README_BLOCKS = _readme_blocks()


@pytest.fixture
def readme_files(isolated_config, rng):
    """train.parquet and test.parquet in the working folder, as the README's blocks read them: text and unscaled
    number columns, missing cells, the target "churned" a column of the file."""
    pytest.importorskip("pyarrow")
    import pandas as pd

    n = 3000
    income = rng.lognormal(10, 1, n)
    plan = rng.choice(["basic", "plus", "pro"], n)
    logit = (income - income.mean()) / income.std() + (plan == "pro") - 0.5
    frame = pd.DataFrame({"income": income, "age": rng.integers(18, 90, n), "plan": plan,
                          "churned": (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)})
    frame.loc[rng.random(n) < 0.03, "age"] = np.nan
    frame.iloc[:2500].to_parquet("train.parquet")
    frame.iloc[2500:].to_parquet("test.parquet")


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
README_CHECKS = [("build_from_file(\"train.parquet\"", "get_cleaning_samples", _check_tree_road),
                 ("remove_samples(", "update_features(", _check_update_road),
                 ("CoresetLG(", "", _check_coreset_class),
                 ("random_state = 0", "", _check_size_and_seed),
                 ("seq_dependent_validate(", "", _check_sequence_ranges)]


def test_every_readme_block_is_checked():
    assert len(README_BLOCKS) >= 3
    for block in README_BLOCKS:
        assert sum(a in block and b in block for a, b, _ in README_CHECKS) == 1, block


@pytest.mark.usefixtures("readme_files")
@pytest.mark.parametrize("block", README_BLOCKS, ids=[f"block{i}" for i in range(len(README_BLOCKS))])
def test_readme_block_runs_as_written(block):
    """Each block as the README shows it, in a fresh namespace, on files as users have them."""
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    scope = {}
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        exec(compile(block, "README.md", "exec"), scope)
    check = next(f for a, b, f in README_CHECKS if a in block and b in block)
    check(scope)


def test_make_demo_installs_what_the_quickstart_needs_and_says_when_it_compiles(tmp_path):
    tomllib = pytest.importorskip("tomllib")
    import shutil
    import subprocess

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    root = EXAMPLES.parent
    out = subprocess.run(["make", "-n", "demo", f"VENV={tmp_path / 'venv'}"], cwd=root, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    install = next(i for i, line in enumerate(out) if "pip install" in line and " -e " in line)
    assert "-e '.[demo]'" in out[install]
    assert any("compiling" in line for line in out[:install])
    with open(root / "pyproject.toml", "rb") as f:
        demo = tomllib.load(f)["project"]["optional-dependencies"]["demo"]
    assert {"boto3", "moto[s3]", "pyarrow"} <= set(demo) and not any(d.startswith("torch") for d in demo)


def test_make_refuses_a_python_older_than_3_11_before_making_anything(tmp_path):
    import shutil
    import subprocess

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    fake = tmp_path / "python3.10"  # the machine's Python, saying it is 3.10
    fake.write_text("#!/bin/sh\n[ \"$1\" = -c ] || exit 9\nexec %s -c \"import sys; "
                    "sys.version_info = (3, 10, 14); sys.version = '3.10.14'; exec(sys.argv[1])\" \"$2\"\n"
                    % sys.executable)
    fake.chmod(0o755)
    venv = tmp_path / "venv"
    out = subprocess.run(["make", f"{venv}/bin/python", f"PYTHON={fake}", f"VENV={venv}"], cwd=EXAMPLES.parent,
                         capture_output=True, text=True)
    assert out.returncode != 0 and not venv.exists()
    assert "veltrane needs Python 3.11 or newer" in out.stderr and "3.10.14" in out.stderr


def test_make_brings_the_new_venvs_pip_to_the_pinned_version_first(tmp_path):
    import shutil
    import subprocess

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    root = EXAMPLES.parent
    out = subprocess.run(["make", "-n", "demo", f"VENV={tmp_path / 'venv'}"], cwd=root, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    upgrade = next(i for i, line in enumerate(out) if "--upgrade" in line and line.rstrip().endswith(" pip"))
    assert "-c requirements/constraints.txt" in out[upgrade]
    assert upgrade < next(i for i, line in enumerate(out) if "meson-python" in line and "pip install" in line)
    pins = (root / "requirements" / "constraints.txt").read_text(encoding="utf-8").split()
    assert any(p.startswith("pip==") for p in pins)
