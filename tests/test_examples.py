"""Every script in examples/ runs to the end on small data and prints what it promises."""

import os
import pathlib
import runpy
import sys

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
