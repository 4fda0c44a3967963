"""The ``veltrane-init`` command: write credentials and settings into the configuration file.

Interactive (asks section by section; secrets are read without echo; an empty answer keeps the current value)::

    veltrane-init
    veltrane-init --section aws

Non-interactive, for scripts: plain values with ``--set``; secrets never on the command line, one line each on
standard input, in the order of the ``--secret`` options::

    printf '%s\\n' "$SECRET" | veltrane-init --section aws --set region=eu-west-1 --secret secret_access_key

The settings go to ".veltrane.config" in the home folder unless ``--file`` names another file.
"""

import argparse
import configparser
import difflib
import getpass
import os
import re
import sys

from veltrane.configuration import (
    VeltraneConfiguration,
    get_library_code,
    read_failure,
    update_config_file,
)

__all__ = ["main"]

# Per section: its title and its keys with their prompts, in the order they are asked.
SECTIONS = {
    "aws": (
        "S3 storage",
        {
            "access_key_id": "AWS access key id",
            "secret_access_key": "AWS secret access key",
            "region": "AWS region (e.g. eu-west-1)",
        },
    ),
    "azure": ("Azure blob and file-share storage", {"storage_connection_string": "Azure storage connection string"}),
    "gcp": (
        "Google Cloud Storage",
        {
            "quota_project_id": "GCP quota project id",
            "client_id": "OAuth client id",
            "client_secret": "OAuth client secret",
            "refresh_token": "OAuth refresh token",
        },
    ),
    "databricks": (
        "Databricks SQL",
        {
            "workspace_url": "Workspace URL (server host name)",
            "http_path": "SQL warehouse HTTP path",
            "catalog": "Default catalog",
            "schema": "Default schema",
            "api_key": "Personal access token",
        },
    ),
    "misc": (
        "Folders and the default data manager",
        {
            "working_directory": "Working directory",
            "cache_dir": "Cache directory of services",
            "dir_path": "Directory services are saved to",
            "default_data_manager": "Default data manager (sqlite or hdf5)",
        },
    ),
}
# Keys whose values are secrets: read without echo or from standard input, never taken from the command line.
_SECRETS = frozenset(("secret_access_key", "storage_connection_string", "client_secret", "refresh_token", "api_key"))

_CHOICES = {"default_data_manager": ("sqlite", "hdf5")}


class _UsageError(Exception):
    pass


# What a refusal shows in place of a value given on the command line.
_MASK = "***"


def _masked(message, given):
    """``message`` with every value of the command line ``given`` replaced by ``_MASK``: a refused option may be a
    secret typed in the wrong place. Option names stay ("--name=value" reads "--name=***")."""
    for token in sorted(set(given), key=len, reverse=True):
        name, sep, _ = token.partition("=")
        if token.startswith("-") and sep:
            message = message.replace(token, name + "=" + _MASK)
        elif token and not token.startswith("-"):
            message = re.sub(r"(?<![\w-])" + re.escape(token) + r"(?![\w-])", _MASK, message)
    return message


class _Parser(argparse.ArgumentParser):
    """An argument parser whose refusals never repeat a value of the command line (see `_masked`)."""

    def parse_args(self, args=None, namespace=None):
        self._given = list(sys.argv[1:] if args is None else args)
        return super().parse_args(args, namespace)

    def error(self, message):
        super().error(_masked(message, getattr(self, "_given", [])))

    def refuse(self, message):
        """Exit with a usage error of this module's own, which repeats no value."""
        super().error(message)


def _unknown_key(section, keys, option, key):
    """The refusal of a ``key`` that ``section`` does not have, given with ``option``: the key is not repeated
    (it may be a value typed in the wrong place); the nearest known key is suggested."""
    near = difflib.get_close_matches(key, list(keys), n=1)
    hint = f" (did you mean {near[0]}?)" if near else ""
    return _UsageError(f"{option} names a key section {section} does not have{hint}; known: {', '.join(keys)}")


def _parser():
    parser = _Parser(
        prog="veltrane-init",
        description="Write veltrane's credentials and settings into its configuration file "
        "(default: ~/.veltrane.config). Without --set or --secret the settings are asked for interactively.",
        epilog="Sections and keys: "
        + "; ".join(f"{s}: {', '.join(keys)}" for s, (_, keys) in SECTIONS.items())
        + ". Secret keys are read from standard input (--secret) or typed without echo, never given with --set.",
    )
    parser.add_argument("--section", choices=list(SECTIONS), help="the section to set (all sections when omitted)")
    parser.add_argument(
        "--set", dest="values", action="append", default=[], metavar="KEY=VALUE", help="set a plain key"
    )
    parser.add_argument(
        "--secret",
        dest="secrets",
        action="append",
        default=[],
        metavar="KEY",
        help="set a secret key from one line of standard input",
    )
    parser.add_argument("--file", help="the configuration file to write (default: the one in the home folder)")
    return parser


def _keys(section):
    """{key: whether it is a secret} of ``section``, in the order they are asked."""
    return {key: key in _SECRETS for key in SECTIONS[section][1]}


def _check_value(section, key, value):
    allowed = _CHOICES.get(key)
    if allowed and value not in allowed:
        raise _UsageError(f"{section}.{key} must be one of {', '.join(allowed)}")
    if "\n" in value or "\r" in value:
        raise _UsageError(f"{section}.{key} must not contain a line break")


def _non_interactive(args, stdin):
    if not args.section:
        raise _UsageError("--set and --secret need --section")
    keys = _keys(args.section)
    values = {}
    for item in args.values:
        key, sep, value = item.partition("=")
        key = key.strip()
        if not sep:
            raise _UsageError("--set takes KEY=VALUE; a value given without '=' is not shown (it may be a secret)")
        if key not in keys:
            raise _unknown_key(args.section, keys, "--set", key)
        if keys[key]:
            raise _UsageError(f"{key} is a secret: pass --secret {key} and give its value on standard input")
        values[key] = value
    for key in args.secrets:
        if key not in keys:
            raise _unknown_key(args.section, keys, "--secret", key)
        line = stdin.readline()
        if not line:
            raise _UsageError(f"no value for {key} on standard input")
        values[key] = line.rstrip("\r\n")
    for key, value in values.items():
        _check_value(args.section, key, value)
    return {args.section: values}


def _current(path):
    """The values the target file holds, by section (interpolated as the library reads them)."""
    parser = configparser.ConfigParser()
    if os.path.exists(path):
        with open(path) as f:
            parser.read_file(f, source=path)
    return {s: dict(parser.items(s)) for s in parser.sections()}


def _ask_yes(question, ask):
    return ask(question + " [y/N]: ").strip().lower() in ("y", "yes")


def _interactive(args, current, ask, ask_secret):
    sections = [args.section] if args.section else list(SECTIONS)
    updates = {}
    for section in sections:
        title, keys = SECTIONS[section]
        if not args.section and not _ask_yes(f"Configure {section} ({title})?", ask):
            continue
        print(f"[{section}] {title}: press Enter to keep the current value")
        held = current.get(section, {})
        values = {}
        for key, prompt in keys.items():
            while True:
                if key in _SECRETS:
                    shown = " [set]" if key in held else ""
                    answer = ask_secret(f"  {prompt}{shown} (hidden): ")
                else:
                    shown = f" [{held[key]}]" if key in held else ""
                    answer = ask(f"  {prompt}{shown}: ").strip()
                if not answer:
                    break
                try:
                    _check_value(section, key, answer)
                except _UsageError as exc:
                    print(f"  {exc}")
                    continue
                values[key] = answer
                break
        if values:
            updates[section] = values
    return updates


def main(argv=None, stdin=None, ask=input, ask_secret=getpass.getpass):
    """Run the command: ask for or read the settings, then write them into the configuration file.

    Parameters
    ----------
    argv : list of str, optional
        The command-line arguments; default: those of the process.
    stdin : file, optional
        Where the secrets named by ``--secret`` are read, one line each; default: the standard input.
    ask : callable, default ``input``
        Asks for a plain value in the interactive mode, given the prompt.
    ask_secret : callable, default ``getpass.getpass``
        Asks for a secret (without echo) in the interactive mode, given the prompt.

    Returns
    -------
    int
        The exit status: 0 done (or nothing to write), 1 failed (a file that cannot be read or written, or
        stopped by the user).

    Raises
    ------
    SystemExit
        Bad usage (status 2), with a message that repeats no value given.
    """
    parser = _parser()
    args = parser.parse_args(argv)
    stdin = sys.stdin if stdin is None else stdin
    home_file = os.path.join(os.path.expanduser("~"), "." + get_library_code() + ".config")
    target = args.file or home_file
    try:
        if args.values or args.secrets:
            updates = _non_interactive(args, stdin)
        else:
            updates = _interactive(args, _current(target), ask, ask_secret)
    except _UsageError as exc:
        parser.refuse(str(exc))
    except (OSError, UnicodeDecodeError, configparser.Error) as exc:
        # by file and line only: a line that cannot be parsed may hold a secret
        print(f"veltrane-init: cannot read {target}: {read_failure(exc, target)}", file=sys.stderr)
        return 1
    except (EOFError, KeyboardInterrupt):
        print("\nveltrane-init: stopped; nothing written", file=sys.stderr)
        return 1

    if not updates:
        print("Nothing to write.")
        return 0
    try:
        for section, values in updates.items():
            secrets = _keys(section)
            update_config_file(target, section, values, private=any(secrets[key] for key in values))
    except (OSError, UnicodeDecodeError, configparser.Error) as exc:
        print(f"veltrane-init: cannot write {target}: {read_failure(exc, target)}", file=sys.stderr)
        return 1
    except ValueError as exc:  # a value that cannot be written to an INI file; the message names no value
        print(f"veltrane-init: cannot write {target}: {exc}", file=sys.stderr)
        return 1
    for section, values in updates.items():
        print(f"Wrote {', '.join(section + '.' + k for k in values)} to {target}")
    in_force = VeltraneConfiguration.top_priority_file_path()
    if not args.file and os.path.abspath(in_force) != os.path.abspath(target):
        print(f"Note: {in_force} is read before {target}; a value set in both is taken from {in_force}.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
