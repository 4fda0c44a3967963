"""Every script in examples/ runs to the end on small data, prints what it promises and leaves nothing behind; the
Makefile's set-up installs what the quickstart needs. (tests/test_readme.py runs the README's code blocks.)"""

import gc
import os
import pathlib
import runpy
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# what every family's script prints: its three roads, the excess of each sample, whether the coreset road paid
ROADS = (
    "\ncoreset tree ",
    "\nuniform sample (5 draws)",
    "\nevery row ",
    "\nexcess over every row (",
    "\nthe coreset road ",
    " s CPU, ",
)  # CPU time, as the README's tables give it
# script, texts its output must hold
CASES = [
    (
        "quickstart.py",
        (
            "\ncoreset tree, local file",
            "\nuniform sample (5 draws)",
            "\nevery row ",
            "\nthe coreset road ",
            "build CPU s",
        ),
    ),
    ("classification.py", ROADS + ("rows most worth checking",)),
    ("regression.py", ROADS + ("held-out MSE",)),
    ("decision_trees.py", ROADS + ("held-out 1 - AUC",)),
    ("clustering.py", ROADS + ("cost on every row",)),
    ("svd_pca.py", ROADS + ("unexplained share",)),
    ("sensitivity_estimation.py", ("new rows scored",)),
    ("analytics_export.py", ("frequent rows; first lines", "probability table: ")),
]


def _files_of_examples():
    """Every file and folder below examples/, hidden and git-ignored ones too, but for Python's byte-code caches."""
    return sorted(str(p.relative_to(EXAMPLES)) for p in EXAMPLES.rglob("*") if "__pycache__" not in p.parts)


def test_every_example_is_run():
    assert sorted(p.name for p in EXAMPLES.glob("[!_]*.py")) == sorted(case[0] for case in CASES)


@pytest.mark.usefixtures("isolated_config")
@pytest.mark.parametrize("script, expected", CASES, ids=[c[0] for c in CASES])
def test_example_runs(script, expected, monkeypatch, capsys):
    """Each script to its end in an empty working folder, which it leaves empty, and the examples folder as it was."""
    before = _files_of_examples()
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
    if script == "analytics_export.py":  # it names no folder it removes as where its files were saved
        assert "saved to" not in out, out
    gc.collect()
    assert not pathlib.Path(".veltrane_cache").exists()  # the services took their cache folders with them
    assert sorted(p.name for p in pathlib.Path(".").iterdir()) == []  # nothing else left behind either
    assert _files_of_examples() == before


def test_make_demo_installs_what_the_quickstart_needs_and_says_when_it_compiles(tmp_path):
    tomllib = pytest.importorskip("tomllib")
    import shutil
    import subprocess

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    root = EXAMPLES.parent
    out = subprocess.run(
        ["make", "-n", "demo", f"VENV={tmp_path / 'venv'}"], cwd=root, capture_output=True, text=True, check=True
    ).stdout.splitlines()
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
    fake.write_text(
        '#!/bin/sh\n[ "$1" = -c ] || exit 9\nexec %s -c "import sys; '
        'sys.version_info = (3, 10, 14); sys.version = \'3.10.14\'; exec(sys.argv[1])" "$2"\n' % sys.executable
    )
    fake.chmod(0o755)
    venv = tmp_path / "venv"
    out = subprocess.run(
        ["make", f"{venv}/bin/python", f"PYTHON={fake}", f"VENV={venv}"],
        cwd=EXAMPLES.parent,
        capture_output=True,
        text=True,
    )
    assert out.returncode != 0 and not venv.exists()
    assert "veltrane needs Python 3.11 or newer" in out.stderr and "3.10.14" in out.stderr


def test_make_brings_the_new_venvs_pip_to_the_pinned_version_first(tmp_path):
    import shutil
    import subprocess

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    root = EXAMPLES.parent
    out = subprocess.run(
        ["make", "-n", "demo", f"VENV={tmp_path / 'venv'}"], cwd=root, capture_output=True, text=True, check=True
    ).stdout.splitlines()
    upgrade = next(i for i, line in enumerate(out) if "--upgrade" in line and line.rstrip().endswith(" pip"))
    assert "-c requirements/constraints.txt" in out[upgrade]
    assert upgrade < next(i for i, line in enumerate(out) if "meson-python" in line and "pip install" in line)
    pins = (root / "requirements" / "constraints.txt").read_text(encoding="utf-8").split()
    assert any(p.startswith("pip==") for p in pins)


def test_make_wheel_check_installs_the_wheel_built_in_place_into_a_venv_outside_the_tree(tmp_path):
    import shutil
    import subprocess

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    root = EXAMPLES.parent
    out = subprocess.run(
        ["make", "-n", "wheel-check", f"VENV={tmp_path / 'venv'}"], cwd=root, capture_output=True, text=True, check=True
    ).stdout
    wheel = next(line for line in out.splitlines() if "pip wheel" in line)
    assert "-Cbuild-dir=build/editable" in wheel and "--no-build-isolation" in wheel  # nothing compiles twice
    assert 'venv "$tmp/venv"' in out and "tmp=$(mktemp -d)" in out  # a fresh venv outside the source tree
    assert "-c requirements/constraints.txt" in out and ".whl)[demo]" in out
    assert "veltrane.__file__" in out and "quickstart.py" in out
    assert (root / ".ci" / "run").read_text(encoding="utf-8").split().count("wheel-check") == 1
