import configparser
import io
import os
import stat
import subprocess
import sys

import pytest

import veltrane.cli as cli
from veltrane.configuration import VeltraneConfiguration

pytestmark = pytest.mark.usefixtures("isolated_config")

FILE = ".veltrane.config"


def read(path):
    parser = configparser.ConfigParser()
    parser.read(path)
    return {s: dict(parser.items(s)) for s in parser.sections()}


def script():
    path = os.path.join(os.path.dirname(sys.executable), "veltrane-init")
    assert os.path.exists(path), "the veltrane-init console script is not installed"
    return path


def test_entry_module_is_compiled_and_binds_the_cli_main():
    import veltrane.scripts.veltrane_init as entry

    assert entry.__file__.endswith(".so")
    assert entry.main is cli.main
    assert entry.__doc__ == "\nEntry point script for the veltrane-init command.\n"


def test_console_script_writes_plain_values_and_secrets_from_stdin(isolated_config):
    home, work = isolated_config
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELTRANE")}
    run = subprocess.run(
        [script(), "--section", "aws", "--set", "region=eu-west-1", "--secret", "secret_access_key"],
        input="s3cr%t-value\n",
        capture_output=True,
        text=True,
        env=env,
        cwd=work,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert "s3cr" not in run.stdout + run.stderr
    target = home / FILE
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert read(target) == {"aws": {"region": "eu-west-1", "secret_access_key": "s3cr%t-value"}}
    config = VeltraneConfiguration()
    assert config.get_param("secret_access_key", "aws") == "s3cr%t-value"


@pytest.mark.parametrize(
    "argv, status, output",
    [
        (["--help"], 0, "usage: veltrane-init"),
        (["--section", "nope"], 2, "invalid choice"),
        (["--file", "{missing}/x.config", "--section", "aws", "--set", "region=x"], 1, "cannot write"),
    ],
)
def test_entry_module_runs_as_the_main_program(argv, status, output, isolated_config, tmp_path):
    home, work = isolated_config
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELTRANE")}
    argv = [a.format(missing=tmp_path / "missing") for a in argv]
    run = subprocess.run(
        [sys.executable, "-m", "veltrane.scripts.veltrane_init", *argv],
        capture_output=True,
        text=True,
        env=env,
        cwd=work,
        timeout=120,
    )
    assert run.returncode == status, run.stderr
    assert output in run.stdout + run.stderr


def test_console_script_help_names_sections_and_keys():
    run = subprocess.run([script(), "--help"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0
    assert "workspace_url" in run.stdout and "api_key" in run.stdout


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--section", "aws", "--set", "secret_access_key=oops"], "is a secret"),
        (
            ["--section", "aws", "--set", "regio=x"],
            "--set names a key section aws does not have (did you mean region?)",
        ),
        (["--section", "aws", "--set", "region"], "KEY=VALUE"),
        (["--set", "region=x"], "need --section"),
        (["--section", "misc", "--set", "default_data_manager=mysql"], "one of sqlite, hdf5"),
        (["--section", "gcp", "--secret", "client_secret"], "no value for client_secret"),
        (["--section", "nope"], "invalid choice"),
    ],
)
def test_bad_usage_exits_2_and_writes_nothing(argv, message, isolated_config, capsys):
    home, _ = isolated_config
    with pytest.raises(SystemExit) as exc:
        cli.main(argv, stdin=open(os.devnull))
    assert exc.value.code == 2
    assert message in capsys.readouterr().err
    assert not (home / FILE).exists()


@pytest.mark.parametrize(
    "argv",
    [
        ["--section", "aws", "--secret-access-key=Zq8SECRETx"],
        ["--section", "aws", "--secret-access-key", "Zq8SECRETx"],
        ["--section", "aws", "--set", "Zq8SECRETx"],
        ["--section", "aws", "--set", "Zq8SECRETx=1"],
        ["--section", "aws", "--secret", "Zq8SECRETx"],
        ["--section", "Zq8SECRETx"],
        ["--sec=Zq8SECRETx"],
    ],
)
def test_a_refused_command_line_never_shows_the_values_it_was_given(argv, isolated_config, capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv, stdin=io.StringIO("s3cret\n"))
    assert exc.value.code == 2
    out = capsys.readouterr()
    assert "SECRET" not in out.err + out.out
    assert "error:" in out.err


@pytest.mark.parametrize(
    "argv, stdin, mode",
    [
        (["--section", "aws", "--secret", "secret_access_key"], "s3cret\n", 0o600),
        (["--section", "aws", "--set", "region=eu-west-1"], "", 0o644),
    ],
)
def test_a_secret_makes_an_existing_file_private(argv, stdin, mode, isolated_config):
    home, _ = isolated_config
    target = home / FILE
    target.write_text("[misc]\ncache_dir = /tmp/c\n")
    target.chmod(0o644)
    assert cli.main(argv, stdin=io.StringIO(stdin)) == 0
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert read(target)["misc"] == {"cache_dir": "/tmp/c"}


def test_file_option_and_existing_sections_kept(tmp_path):
    target = tmp_path / "team.config"
    target.write_text("[gcp]\nclient_id = keep\n")
    assert cli.main(["--file", str(target), "--section", "databricks", "--set", "catalog=main"]) == 0
    assert read(target) == {"gcp": {"client_id": "keep"}, "databricks": {"catalog": "main"}}


def test_interactive_asks_each_chosen_section_and_keeps_values_left_blank(isolated_config, capsys):
    home, _ = isolated_config
    (home / FILE).write_text("[aws]\nregion = old-region\nsecret_access_key = old-secret\n")
    answers = iter(["n", "y", "n", "n", "y", "", "", "", "bogus", "hdf5"])
    secrets = iter(["conn;AccountKey=abc=="])
    prompts = []

    def ask(prompt):
        prompts.append(prompt)
        return next(answers)

    def ask_secret(prompt):
        prompts.append(prompt)
        return next(secrets)

    assert cli.main([], ask=ask, ask_secret=ask_secret) == 0
    out = capsys.readouterr().out
    # sections: aws (no), azure (yes), gcp (no), databricks (no), misc (yes)
    assert read(home / FILE) == {
        "aws": {"region": "old-region", "secret_access_key": "old-secret"},
        "azure": {"storage_connection_string": "conn;AccountKey=abc=="},
        "misc": {"default_data_manager": "hdf5"},
    }
    assert "must be one of sqlite, hdf5" in out
    assert "abc==" not in out and "old-secret" not in out + "".join(prompts)


def test_interactive_single_section_masks_secrets_and_shows_plain_values(isolated_config):
    home, _ = isolated_config
    (home / FILE).write_text("[aws]\nregion = old-region\nsecret_access_key = old-secret\n")
    prompts = []
    answers = iter(["AKIA", "eu-central-1"])

    def ask(prompt):
        prompts.append(prompt)
        return next(answers)

    def ask_secret(prompt):
        prompts.append(prompt)
        return ""

    assert cli.main(["--section", "aws"], ask=ask, ask_secret=ask_secret) == 0
    assert "[old-region]" in prompts[2] and "[set]" in prompts[1] and "old-secret" not in "".join(prompts)
    assert read(home / FILE)["aws"] == {
        "region": "eu-central-1",
        "secret_access_key": "old-secret",
        "access_key_id": "AKIA",
    }


def test_interrupted_interactive_run_writes_nothing(isolated_config):
    home, _ = isolated_config

    def ask(prompt):
        raise EOFError

    assert cli.main(["--section", "aws"], ask=ask, ask_secret=ask) == 1
    assert not (home / FILE).exists()


@pytest.mark.parametrize(
    "content, argv, where",
    [
        ("[aws]\nsecret_access_key = %cdFAKEsecret1\n", [], "line 2"),
        ("[aws]\nno equals FAKEsecret1\n", [], "line 2"),
        ("[aws]\nno equals FAKEsecret1\n", ["--section", "aws", "--set", "region=r"], "line 2"),
    ],
    ids=["stray-percent", "no-equals", "no-equals-set"],
)
def test_a_file_that_cannot_be_parsed_is_named_by_line_never_quoted(content, argv, where, isolated_config, capsys):
    home, _ = isolated_config
    target = home / FILE
    target.write_text(content)
    assert cli.main(argv, stdin=io.StringIO(""), ask=lambda question: "y", ask_secret=lambda question: "") == 1
    err = capsys.readouterr().err
    assert str(target) in err and where in err and "FAKEsecret" not in err
    assert target.read_text() == content
