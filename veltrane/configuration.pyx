# cython: wraparound=True, boundscheck=True
# (no hot loops here: ordinary Python indexing semantics, negative indices included)
"""The process-wide configuration object and its sources.

`VeltraneConfiguration` gathers named parameters from six sources into one list of records, highest priority
first:

1. keyword arguments given to it (``aws__region="eu-west-1"``: section, "__", name; a bare name belongs to the
   section "default");
2. a dict of sections given to it (``{"aws": {"region": "eu-west-1"}}``);
3. environment variables ``VELTRANE_<SECTION>__<NAME>`` (or ``VELTRANE_<NAME>`` for the section "default"),
   lower-cased after the prefix;
4. the INI file named by the object's ``config_file_path``, else by ``VELTRANE_CONFIG_PATH`` (a file, or a folder
   holding ".veltrane.config");
5. ".veltrane.config" in the current folder;
6. ".veltrane.config" in the home folder.

The object is a singleton: constructing it again returns the same object, merges the new arguments into those it
holds and reads the environment and the files again. Lookups (`get_param` and its typed forms) take the first
record whose section and name match, case included.

A configuration file that cannot be read (no permission, malformed INI text, a bad percent sign) is skipped with a
warning naming it; the other sources still count. Files are written aside and renamed into place, so a failed
write leaves the old file whole; files created here are readable by their owner only, as they may hold secrets.
"""

import configparser
import inspect
import io
import os
import re
import threading
from collections.abc import Mapping

from veltrane._argcheck import arg_type_error, typed
from veltrane._files import write_aside
from veltrane.utils import user_warning

__all__ = [
    "Singleton", "VeltraneConfiguration", "get_library_code", "update_config_file", "is_secret_name",
    "read_failure",
]

# One lock serialises constructions and rebuilds; lookups read the list that the last rebuild swapped in.
_LOCK = threading.RLock()


def get_library_code():
    """Give the package name, from which the file name and the environment names are formed.

    Returns
    -------
    str
        The package name, "veltrane".
    """
    return "veltrane"


def _config_file_name():
    return "." + get_library_code() + ".config"


def _config_path_variable():
    return (get_library_code() + "_CONFIG_PATH").upper()


def _env_prefix():
    return (get_library_code() + "_").upper()


def _split_param(param_full_name, param_value):
    """One record from "section__name" (or a bare name, section "default") and a value."""
    parts = param_full_name.split("__")
    if len(parts) >= 2:
        section, name = parts[0], parts[1]
    else:
        section, name = "default", param_full_name
    return {"section": section, "name": name, "value": param_value}


def _parse_dict(config: dict):
    """The records of a dict of sections, in the dict's order."""
    if type(config) is not dict:  # None is refused too
        raise arg_type_error("config", dict, config)
    records = []
    for section, params in config.items():
        if not isinstance(params, Mapping):
            raise TypeError(
                f"Configuration section '{section}' must be a mapping of parameter names to values, "
                f"got {type(params).__name__}"
            )
        for name in params:
            records.append({"section": section, "name": name, "value": params[name]})
    return records


def _parse_file(path):
    """The records of the INI file at ``path``; an empty list when nothing is there.

    A file that cannot be opened or parsed gives no records and a warning that names it.
    """
    if not os.path.exists(path):
        return []
    parser = configparser.ConfigParser()
    try:
        with open(path) as f:
            parser.read_file(f, source=str(path))
        return [
            {"section": section, "name": name, "value": value}
            for section in parser.sections()
            for name, value in parser.items(section)
        ]
    except (OSError, UnicodeDecodeError, configparser.Error) as exc:
        user_warning(f"Configuration file {path} was skipped: {read_failure(exc, path)}")
        return []


def _option_line(path, section, option):
    """The number of the line of ``path`` that sets ``option`` in ``section`` (None when not found)."""
    current = None
    try:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                text = line.strip()
                if text.startswith("[") and "]" in text:
                    current = text[1:text.index("]")]
                elif current == section and text.split("=", 1)[0].split(":", 1)[0].strip().lower() == option:
                    return number
    except (OSError, UnicodeDecodeError):
        pass
    return None


def read_failure(exc, path):
    """Tell why a configuration file could not be read, by line number and kind.

    The content of the file is never quoted: a line may hold a secret.

    Parameters
    ----------
    exc : Exception
        The error reading or parsing the file raised.
    path : str
        The configuration file, read again to find the line of an interpolation error.

    Returns
    -------
    str
        The reason, worded to follow "the file was skipped:".
    """
    if isinstance(exc, OSError):
        return f"it could not be opened ({exc.strerror or type(exc).__name__})"
    if isinstance(exc, UnicodeDecodeError):
        return f"it is not valid text (byte {exc.start})"
    lines = [lineno for lineno, _ in getattr(exc, "errors", ())]
    if not lines and getattr(exc, "lineno", None):
        lines = [exc.lineno]
    if not lines and isinstance(exc, configparser.InterpolationError):
        lines = [n for n in [_option_line(path, exc.section, exc.option)] if n]
    where = " at line " + ", ".join(str(n) for n in lines) if lines else ""
    return f"it could not be parsed{where} ({type(exc).__name__})"


def _explicit_file(explicit_path):
    """The file that an explicit path names: the path itself, or ".veltrane.config" in the folder it names."""
    if os.path.isfile(explicit_path):
        return explicit_path
    return os.path.join(explicit_path, _config_file_name())


def _check_ini_text(section, name, value):
    """Refuse what would change the meaning of an INI file: line breaks anywhere, a delimiter in a name."""
    where = f"'{section}.{name}'"
    for part in (section, name, value):
        if "\n" in part or "\r" in part:
            raise ValueError(f"Configuration parameter {where} must not contain a line break")
    if "=" in name or ":" in name or not name.strip() or name.lstrip()[0] in "#;[":
        raise ValueError(f"Configuration parameter name {where} cannot be written to an INI file")
    if "]" in section or not section.strip():
        raise ValueError(f"Configuration section name {where} cannot be written to an INI file")


def _escape_value(value):
    """A value as the INI reader gives it back: percent signs doubled."""
    return value.replace("%", "%%")


def _render_records(records):
    """INI text of records in priority order: one entry per (section, name), the first; sections together."""
    # The reader lower-cases names: "Region" and "region" are one parameter, and the first source's value holds
    # (the sort is stable, so records of one lower-cased name keep their priority order).
    rows = sorted(
        ((str(r.get("section")), str(r.get("name")), r.get("value")) for r in records),
        key=lambda row: (row[0], row[1].lower()),
    )
    lines = []
    last = None
    for section, name, value in rows:
        if last is not None and (section, name.lower()) == (last[0], last[1].lower()):
            continue  # a lower-priority copy of the parameter just written
        value = str(value)
        _check_ini_text(section, name, value)
        if last is None or section != last[0]:
            lines.append("[" + section + "]\n")
        lines.append("  " + name + "=" + _escape_value(value) + "\n")
        last = (section, name)
    return "".join(lines)


# Parameter names whose values are secrets (the credentials of the storage and Databricks sections, and any name
# that says it holds one).
_SECRET_NAME = re.compile(r"secret|password|passwd|token|api_key|connection_string|credential", re.IGNORECASE)


def is_secret_name(name):
    """Tell whether a parameter of this name holds a secret.

    A configuration file holding such a parameter is made readable by its owner only.

    Parameters
    ----------
    name : str
        The parameter name (other objects are read as their text).

    Returns
    -------
    bool
        True when the name speaks of a secret, password, token, API key, connection string or credential.
    """
    return bool(_SECRET_NAME.search(str(name)))


def _atomic_write_text(path, text, private=False):
    """Write ``text`` beside ``path`` and rename it into place: a failure leaves the old file whole.

    A new file is readable by its owner only; an existing file keeps its mode unless ``private`` (the text holds
    a secret): then the text goes into a new file readable by its owner only, renamed over the old one even when
    that has other hard links (which keep the old text), so the secret is never in a file others may read. A
    symbolic link is followed.
    """
    def fill(tmp):
        with open(tmp, "w") as f:
            f.write(text)

    write_aside(path, fill, new_mode=0o600, mode=0o600 if private else None, cut_links=private)


def update_config_file(file_path, section_name, params, *, private=False):
    """Set parameters in one section of an INI configuration file.

    The file is created when missing; its other sections and parameters are kept. Names are stored in lower
    case and values must be text. Everything is checked before the file is replaced in one step, so an error
    (an unreadable file, a value that is not text or holds a line break) leaves the file as it was.

    Parameters
    ----------
    file_path : str or path-like
        The INI file.
    section_name : str
        The section the parameters go to; created when missing.
    params : dict
        Parameter name to value (text).
    private : bool, default False
        Leave the file readable by its owner only, whatever its mode was. The file is also made so when it then
        holds a secret (a parameter whose name says so, see `is_secret_name`).

    Raises
    ------
    ValueError
        When a section, name or value holds a line break, or a name cannot be written to an INI file.
    """
    parser = configparser.ConfigParser()
    if os.path.exists(file_path):
        with open(file_path) as f:
            parser.read_file(f, source=str(file_path))
    if not parser.has_section(section_name):
        parser.add_section(section_name)
    for name, value in params.items():
        if isinstance(value, str):
            _check_ini_text(str(section_name), str(name), value)
            value = _escape_value(value)
        parser.set(section_name, name, value)
    out = io.StringIO()
    parser.write(out)
    private = private or any(is_secret_name(name) and parser.get(section, name, raw=True)
                             for section in parser.sections() for name in parser.options(section))
    _atomic_write_text(file_path, out.getvalue(), private=private)


class Singleton(type):
    """Metaclass keeping one instance per class.

    A later construction of the class returns the instance made first and hands its arguments to that
    instance's ``add_params`` (when it has one), under a lock shared with the configuration's rebuilds.
    """

    _instances = {}

    def __call__(cls, *args, **kwargs):
        with _LOCK:
            instance = Singleton._instances.get(cls)
            if instance is None:
                instance = super().__call__(*args, **kwargs)
                Singleton._instances[cls] = instance
                return instance
            add_params = getattr(instance, "add_params", None)
            if add_params:
                add_params(*args, **kwargs)
            return instance


class VeltraneConfiguration(metaclass=Singleton):
    """The process-wide configuration.

    Gathers named parameters from the arguments, the environment and the configuration files (see the module
    documentation for their order). Constructing it again returns the same object with the new arguments
    merged in.

    Sections and keys that the library reads:

    ==============  =====================================================  ==========================================
    section         keys                                                   read by
    ==============  =====================================================  ==========================================
    ``misc``        ``working_directory``, ``cache_dir``, ``dir_path``     services (cache and save folders)
    ``telemetry``   ``exporter_type_https`` (0 or 1)                       usage reporting switch
    ``aws``         ``access_key_id``, ``secret_access_key``, ``region``   S3 storage
    ``azure``       ``storage_connection_string``                          Azure blob and file-share storage
    ``gcp``         ``quota_project_id``, ``client_id``,                   Google Cloud Storage
                    ``client_secret``, ``refresh_token``
    ``databricks``  ``catalog``, ``schema``, ``http_path``, ``api_key``,   Databricks connections
                    ``workspace_url``
    any             ``default_data_manager`` ("sqlite" or "hdf5")          services
    ==============  =====================================================  ==========================================

    Run ``veltrane-init`` to write these settings into the configuration file.

    Parameters
    ----------
    config_file_path : str, optional
        A configuration file, or a folder holding ".veltrane.config"; takes the place of ``VELTRANE_CONFIG_PATH``.
    config_dict : dict, optional
        Sections, each a mapping from parameter name to value.
    **config_params
        Single parameters named "section__name", or by name alone for the section "default".

    Attributes
    ----------
    config_file_path : str or None
        The explicit configuration file or folder in use.
    config_as_list : list of dict
        The parameter records (keys "section", "name", "value"), highest priority first.
    init_params : dict
        The keyword parameters given to the constructions so far.
    init_config_dict : dict
        The sections given to the constructions so far.
    """

    @typed
    def __init__(self, config_file_path: str = None, config_dict: dict = None, **config_params):
        self.init_params = dict(config_params)
        self.init_config_dict = {}
        self.config_file_path = config_file_path
        self.config_as_list = []
        self.build_configs(config_dict=config_dict)

    @typed
    def build_configs(self, config_dict: dict = None, **config_params):
        """Merge the arguments into those held and rebuild the record list from all sources.

        Parameters
        ----------
        config_dict : dict, optional
            Sections, each a mapping from parameter name to value.
        **config_params
            Single parameters named "section__name", or by name alone for the section "default".
        """
        self._rebuild(self.config_file_path, config_dict, config_params)

    @typed
    def add_params(self, config_file_path: str = None, config_dict: dict = None, **config_params):
        """Add or update parameters, and take a new explicit path when one is given; then rebuild.

        The new path is kept only when the rebuild that reads it succeeds.

        Parameters
        ----------
        config_file_path : str, optional
            A configuration file, or a folder holding ".veltrane.config"; None keeps the path in use.
        config_dict : dict, optional
            Sections, each a mapping from parameter name to value.
        **config_params
            Single parameters named "section__name", or by name alone for the section "default".
        """
        path = config_file_path if config_file_path else self.config_file_path
        self._rebuild(path, config_dict, config_params)
        self.config_file_path = path

    def _rebuild(self, explicit_path, config_dict, config_params):
        # Everything is built aside and swapped in at the end: a failing source changes nothing.
        with _LOCK:
            init_params = dict(self.init_params)
            init_params.update(config_params)
            init_config_dict = dict(self.init_config_dict)
            if config_dict:
                init_config_dict.update(config_dict)

            records = []

            def append_param(param_full_name, param_value):
                records.append(_split_param(param_full_name, param_value))

            for name, value in init_params.items():
                append_param(name, value)
            if init_config_dict:
                records.extend(_parse_dict(init_config_dict))
            prefix = _env_prefix()
            variable = _config_path_variable()
            for key, value in os.environ.items():
                if key.startswith(prefix):
                    append_param(key[len(prefix):].lower(), value)

            if not explicit_path and variable in os.environ:
                explicit_path = os.environ[variable]
            file_name = _config_file_name()
            if explicit_path:
                explicit_file = _explicit_file(explicit_path)
                if os.path.exists(explicit_file):
                    records.extend(_parse_file(explicit_file))
                else:
                    user_warning(f"Configuration path {explicit_path} names no configuration file; it was skipped")
            records.extend(_parse_file(os.path.join(os.getcwd(), file_name)))
            records.extend(_parse_file(os.path.join(os.path.expanduser("~"), file_name)))

            self.init_params = init_params
            self.init_config_dict = init_config_dict
            self.config_as_list = records

    def save_to_file(self, path):
        """Write the merged configuration as an INI file.

        One line per parameter (the value in force), sections in name order, each written once; percent signs
        are doubled so the file reads back as written. A file that receives a secret (`is_secret_name`) is left
        readable by its owner only, whatever its mode was.

        Parameters
        ----------
        path : str or path-like
            The file to write; an existing file is replaced in one step.

        Raises
        ------
        ValueError
            When a section, name or value holds a line break; any existing file is left unchanged.
        """
        records = list(self.config_as_list)
        private = any(is_secret_name(r.get("name")) and r.get("value") not in (None, "") for r in records)
        _atomic_write_text(path, _render_records(records), private=private)

    @staticmethod
    def _update_create_config_file_by_name(file_path, section_name, param_name, param_value):
        """Set one parameter in the INI file at ``file_path``, creating the file when it is missing."""
        update_config_file(file_path, section_name, {param_name: param_value})

    @staticmethod
    def top_priority_file_path():
        """Find the existing configuration file of highest priority.

        Returns
        -------
        str
            The file ``VELTRANE_CONFIG_PATH`` names (itself or in the folder it names), else the one in the
            current folder, when it exists; else the one in the home folder, whether it exists or not.
        """
        name = _config_file_name()
        variable = _config_path_variable()
        env_set = variable in os.environ
        env_path = os.environ.get(variable, "")
        candidates = [
            env_path if env_set else "",
            os.path.join(env_path, name) if env_set else "",
            os.path.join(os.getcwd(), name),
        ]
        home_file = os.path.join(os.path.expanduser("~"), name)
        for candidate in candidates:
            if candidate and os.path.isfile(candidate):
                return candidate
        return home_file

    def update_create_config_file(self, section_name, param_name, param_value):
        """Set one parameter in the configuration file of highest priority.

        The file is the one `top_priority_file_path` gives: the home folder's when no other exists.

        Parameters
        ----------
        section_name : str
            The section of the parameter.
        param_name : str
            The parameter name.
        param_value : str
            The value to write.
        """
        file_path = VeltraneConfiguration.top_priority_file_path()
        self._update_create_config_file_by_name(
            file_path=file_path, section_name=section_name, param_name=param_name, param_value=param_value
        )

    def get_param(self, name, section=None, default_value=None):
        """Look a parameter up.

        Parameters
        ----------
        name : str
            The parameter name; case counts.
        section : str, optional
            The section to look in; None takes the first record of that name in any section.
        default_value : object, optional
            What to return when no record matches.

        Returns
        -------
        object
            The value of the first record that matches, in priority order; else ``default_value``.
        """
        for record in self.config_as_list:
            if section is not None and record.get("section") != section:
                continue
            if record.get("name") == name:
                return record.get("value")
        return default_value

    def _get_param_as(self, kind, name, section, default_value):
        """`get_param` converted by ``kind`` (a value already of that type is returned as it is); None stays
        None; conversion errors propagate."""
        value = self.get_param(name, section, default_value)
        if value is None or type(value) is kind:
            return value
        return kind(value)

    def get_param_str(self, name, section=None, default_value=None):
        """Look a parameter up as text.

        Parameters
        ----------
        name, section : str
            The parameter name and the section to look in, as `get_param` takes them.
        default_value : object, optional
            What to take when no record matches.

        Returns
        -------
        str or None
            The value as text; None when it is None.
        """
        return self._get_param_as(str, name, section, default_value)

    def get_param_bool(self, name, section=None, default_value=None):
        """Look a parameter up as a flag.

        Text is false when, lower-cased, it reads exactly "0", "false" or "f" (" 0", "no" and the empty text are
        true); other objects give their truth value.

        Parameters
        ----------
        name, section : str
            The parameter name and the section to look in, as `get_param` takes them.
        default_value : object, optional
            What to take when no record matches.

        Returns
        -------
        bool or None
            The value as a flag; None when it is None.
        """
        value = self.get_param(name, section, default_value)
        if value is None:
            return None
        if isinstance(value, str):
            return value.lower() not in _FALSE_TEXTS
        return bool(value)

    def get_param_int(self, name, section=None, default_value=None):
        """Look a parameter up as an integer.

        Parameters
        ----------
        name, section : str
            The parameter name and the section to look in, as `get_param` takes them.
        default_value : object, optional
            What to take when no record matches.

        Returns
        -------
        int or None
            The value as an integer; None when it is None.

        Raises
        ------
        ValueError
            When the value does not read as an integer.
        """
        return self._get_param_as(int, name, section, default_value)

    def get_param_float(self, name, section=None, default_value=None):
        """Look a parameter up as a real number.

        Parameters
        ----------
        name, section : str
            The parameter name and the section to look in, as `get_param` takes them.
        default_value : object, optional
            What to take when no record matches.

        Returns
        -------
        float or None
            The value as a real number; None when it is None.

        Raises
        ------
        ValueError
            When the value does not read as a number.
        """
        return self._get_param_as(float, name, section, default_value)

    @classmethod
    def clear_instance(cls):
        """Forget the instance: the next construction creates a new one from its own arguments."""
        with _LOCK:
            Singleton._instances.pop(cls, None)


_FALSE_TEXTS = frozenset(("0", "false", "f"))


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())

# help() and numpydoc read a class's signature from its metaclass's __call__, (*args, **kwargs): state the
# constructor's instead
VeltraneConfiguration.__signature__ = inspect.signature(VeltraneConfiguration).replace(
    parameters=list(inspect.signature(VeltraneConfiguration.__init__).parameters.values())[1:])
