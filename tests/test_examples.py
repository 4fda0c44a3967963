"""Every script in examples/ runs to the end on small data and prints what it promises; so does the README snippet."""

import os
import pathlib
import runpy
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# script, a text its output must hold
CASES = [
    ("quickstart.py", "every row"),
    ("classification.py", "rows most worth checking"),
    ("regression.py", "MSE ratio"),
    ("clustering.py", "cost ratio"),
    ("svd_pca.py", "explained share"),
    ("sensitivity_estimation.py", "new rows scored"),
    ("analytics_export.py", "probability table"),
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
    assert expected in capsys.readouterr().out


def _readme_snippet(marker):
    text = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    return next(b for b in blocks if marker in b)


def _readme_tree_snippet():
    return _readme_snippet("build_from_file")


@pytest.mark.usefixtures("isolated_config")
def test_readme_update_snippet_runs_and_its_counts_are_the_rows_left(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(_readme_snippet("remove_samples("), "README.md", "exec"), scope)
    df = scope["df"]
    assert df.loc[12, ["age", "spend"]].tolist() != [40, 120.0]  # the frame is the caller's: never written
    left = df["churned"].copy()
    left[[10, 11]] = [1, 0]
    left = left[df["spend"] <= 400]
    assert scope["service"].get_coreset()["n_represents"] == left.value_counts().to_dict()


@pytest.mark.usefixtures("isolated_config")
def test_readme_tree_snippet_runs_on_a_parquet_file_with_its_target_column(rng):
    """The snippet as the README shows it, on files as users have them: text and unscaled number columns,
    missing cells, the target a column of the file."""
    pytest.importorskip("pyarrow")
    import warnings

    import pandas as pd
    from sklearn.exceptions import ConvergenceWarning

    n = 3000
    income = rng.lognormal(10, 1, n)
    plan = rng.choice(["basic", "plus", "pro"], n)
    logit = (income - income.mean()) / income.std() + (plan == "pro") - 0.5
    frame = pd.DataFrame({"income": income, "age": rng.integers(18, 90, n), "plan": plan,
                          "churned": (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)})
    frame.loc[rng.random(n) < 0.03, "age"] = np.nan
    frame.iloc[:2500].to_parquet("train.parquet")
    frame.iloc[2500:].to_parquet("test.parquet")
    scope = {}
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        exec(compile(_readme_tree_snippet(), "README.md", "exec"), scope)
    proba = scope["proba"]
    assert proba.shape == (500, 2) and np.allclose(proba.sum(axis=1), 1.0)
    assert len(scope["to_check"]["idx"]) == 100
    np.testing.assert_allclose(scope["same"].predict_proba(scope["X_test"]), proba)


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
