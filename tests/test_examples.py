"""Every script in examples/ runs to the end on small data and prints what it promises."""

import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# script, rows, a text its output must hold
CASES = [
    ("quickstart.py", 3000, "every row"),
    ("classification.py", 3000, "rows most worth checking"),
    ("regression.py", 3000, "MSE ratio"),
    ("clustering.py", 3000, "cost ratio"),
    ("svd_pca.py", 3000, "explained share"),
    ("analytics_export.py", 3000, "probability table"),
    ("sensitivity_estimation.py", 3000, "new rows scored"),
]


def test_every_example_is_run():
    assert sorted(p.name for p in EXAMPLES.glob("[!_]*.py")) == sorted(case[0] for case in CASES)


@pytest.mark.parametrize("script, rows, expected", CASES, ids=[c[0] for c in CASES])
def test_example_runs(script, rows, expected, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("VELTRANE", "AWS"))}
    env.update(HOME=str(tmp_path), VELTRANE_EXAMPLE_ROWS=str(rows), PYTHONWARNINGS="ignore")
    done = subprocess.run([sys.executable, str(EXAMPLES / script)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert expected in done.stdout
