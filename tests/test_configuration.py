import collections
import math
import os
import pathlib
import stat

import pytest

import veltrane.configuration as configuration
from veltrane.configuration import Singleton, VeltraneConfiguration, get_library_code

pytestmark = pytest.mark.usefixtures("isolated_config")

FILE = ".veltrane.config"


def write(path, text):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def records(config):
    return [(r["section"], r["name"], r["value"]) for r in config.config_as_list]


# ---------------------------------------------------------------- sources and priority

SOURCES = ["kwarg", "dict", "env", "explicit", "cwd", "home"]


@pytest.mark.parametrize("present", [SOURCES[i:] for i in range(len(SOURCES) + 1)], ids=lambda p: "+".join(p) or "none")
def test_priority_order_of_the_six_sources(present, isolated_config, monkeypatch, tmp_path):
    home, work = isolated_config
    kwargs = {}
    if "kwarg" in present:
        kwargs["aws__region"] = "kwarg"
    if "dict" in present:
        kwargs["config_dict"] = {"aws": {"region": "dict"}}
    if "env" in present:
        monkeypatch.setenv("VELTRANE_AWS__REGION", "env")
    if "explicit" in present:
        monkeypatch.setenv("VELTRANE_CONFIG_PATH", str(write(tmp_path / "explicit.ini", "[aws]\nregion = explicit\n")))
    if "cwd" in present:
        write(work / FILE, "[aws]\nregion = cwd\n")
    if "home" in present:
        write(home / FILE, "[aws]\nregion = home\n")
    config = VeltraneConfiguration(**kwargs)
    expected = present[0] if present else "fallback"
    assert config.get_param("region", "aws", "fallback") == expected
    # every source contributes its record, in priority order
    assert [v for s, n, v in records(config) if (s, n) == ("aws", "region")] == present


def test_every_construction_rereads_environment_and_files(isolated_config, monkeypatch):
    home, _ = isolated_config
    config = VeltraneConfiguration()
    assert config.get_param("region", "aws") is None
    monkeypatch.setenv("VELTRANE_AWS__REGION", "eu-west-1")
    write(home / FILE, "[gcp]\nclient_id = cid\n")
    assert config.get_param("region", "aws") is None  # lookups read the list built last
    assert VeltraneConfiguration() is config
    assert config.get_param("region", "aws") == "eu-west-1"
    assert config.get_param("client_id", "gcp") == "cid"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"aws__region": "x"}, ("aws", "region", "x")),
        ({"cache_dir": "/c"}, ("default", "cache_dir", "/c")),
        ({"AWS__Region": "x"}, ("AWS", "Region", "x")),
        ({"a__b__c": 1}, ("a", "b", 1)),
    ],
)
def test_keyword_names_split_at_double_underscore_keeping_case(kwargs, expected):
    assert records(VeltraneConfiguration(**kwargs)) == [expected]


def test_environment_names_lose_the_prefix_once_and_are_lower_cased(monkeypatch):
    monkeypatch.setenv("VELTRANE_AZURE__STORAGE_CONNECTION_STRING", "cs")
    monkeypatch.setenv("VELTRANE_TELEMETRY__EXPORTER_TYPE_HTTPS", "1")
    monkeypatch.setenv("VELTRANE_aws__region", "r")
    monkeypatch.setenv("VELTRANE_DEFAULT_DATA_MANAGER", "hdf5")
    monkeypatch.setenv("veltrane_gcp__client_id", "ignored")
    monkeypatch.setenv("VELTRANEGCP__CLIENT_ID", "ignored")
    got = set(records(VeltraneConfiguration()))
    assert got == {
        ("azure", "storage_connection_string", "cs"),
        ("telemetry", "exporter_type_https", "1"),
        ("aws", "region", "r"),
        ("default", "default_data_manager", "hdf5"),
    }
    assert VeltraneConfiguration().get_param_str("default_data_manager") == "hdf5"


def test_file_reader_keeps_section_case_lowers_names_and_applies_default_section(isolated_config):
    home, _ = isolated_config
    write(home / FILE, "[DEFAULT]\nregion = d\n[AWS]\nRegion = r\n[aws]\n[gcp]\nshare = 50%%\n")
    assert records(VeltraneConfiguration()) == [
        ("AWS", "region", "r"),
        ("aws", "region", "d"),
        ("gcp", "region", "d"),
        ("gcp", "share", "50%"),
    ]


def test_explicit_path_folder_file_and_precedence_over_the_variable(isolated_config, monkeypatch, tmp_path):
    folder = tmp_path / "conf"
    write(folder / FILE, "[aws]\nregion = from-folder\n")
    named = write(tmp_path / "any-name.ini", "[aws]\nregion = from-file\n")
    monkeypatch.setenv("VELTRANE_CONFIG_PATH", str(folder))
    config = VeltraneConfiguration()
    assert config.get_param("region", "aws") == "from-folder"
    assert config.get_param("config_path", "default") == str(folder)  # the variable is a record too
    VeltraneConfiguration.clear_instance()
    config = VeltraneConfiguration(str(named))
    assert config.get_param("region", "aws") == "from-file"


def test_file_in_home_and_current_folder_counts_twice_when_they_are_one(isolated_config, monkeypatch):
    home, _ = isolated_config
    write(home / FILE, "[aws]\nregion = r\n")
    monkeypatch.chdir(home)
    config = VeltraneConfiguration()
    assert records(config) == [("aws", "region", "r")] * 2
    assert config.get_param("region") == "r"


# ---------------------------------------------------------------- bad input: warned, other sources kept


@pytest.mark.parametrize(
    "content, why",
    [
        ("secret = %cdFAKEsecret1 before any section\n", "could not be parsed at line 1"),
        ("[aws]\nregion = a\nregion = %cdFAKEsecret1\n", "could not be parsed at line 3"),
        ("[aws]\n\nshare = 50%\nsecret_access_key = %cdFAKEsecret1\n", "could not be parsed at line 3"),
        ("[aws]\nsecret_access_key = %cdFAKEsecret1\n  broken\n", "could not be parsed at line 2"),
        (b"[aws]\nregion = \xff\xfe%cdFAKEsecret1\n", "is not valid text"),
        ("folder", "could not be opened"),
    ],
    ids=["no-section", "duplicate", "stray-percent", "continuation", "undecodable", "folder"],
)
def test_unreadable_file_is_skipped_with_a_warning_naming_it(content, why, isolated_config, monkeypatch):
    home, work = isolated_config
    bad = work / FILE
    if content == "folder":
        bad.mkdir()
    elif isinstance(content, bytes):
        bad.write_bytes(content)
    else:
        bad.write_text(content)
    write(home / FILE, "[aws]\nregion = home\n")
    monkeypatch.setenv("VELTRANE_GCP__CLIENT_ID", "env")
    with pytest.warns(UserWarning, match=str(bad)) as caught:
        config = VeltraneConfiguration()
    assert config.get_param("region", "aws") == "home"
    assert config.get_param("client_id", "gcp") == "env"
    text = " ".join(str(w.message) for w in caught)
    assert why in text and "FAKEsecret" not in text  # where it is, never what it holds


def test_config_path_naming_nothing_warns_and_reads_the_other_files(isolated_config, monkeypatch, tmp_path):
    _, work = isolated_config
    write(work / FILE, "[aws]\nregion = cwd\n")
    missing = tmp_path / "nowhere"
    monkeypatch.setenv("VELTRANE_CONFIG_PATH", str(missing))
    with pytest.warns(UserWarning, match=str(missing)):
        config = VeltraneConfiguration()
    assert config.get_param("region", "aws") == "cwd"


# ---------------------------------------------------------------- singleton, merging, failures


def test_later_constructions_merge_arguments_and_dict_sections_replace_whole():
    config = VeltraneConfiguration(aws__region="a", config_dict={"aws": {"access_key_id": "k", "region": "d"}})
    assert VeltraneConfiguration(aws__region="b", misc__cache_dir="/c") is config
    assert VeltraneConfiguration(config_dict={"aws": {"region": "only"}}) is config
    assert records(config) == [
        ("aws", "region", "b"),
        ("misc", "cache_dir", "/c"),
        ("aws", "region", "only"),
    ]


def test_new_config_path_is_read_by_the_call_that_gives_it(isolated_config, tmp_path):
    first = write(tmp_path / "first.ini", "[aws]\nregion = first\n")
    second = write(tmp_path / "second.ini", "[aws]\nregion = second\n")
    config = VeltraneConfiguration(str(first))
    assert VeltraneConfiguration(str(second)).get_param("region", "aws") == "second"
    assert config.config_file_path == str(second)
    VeltraneConfiguration(config_file_path="")  # none or empty keeps the held path
    assert config.config_file_path == str(second)
    assert config.get_param("region", "aws") == "second"


def test_failed_rebuild_keeps_list_path_and_arguments(tmp_path):
    config = VeltraneConfiguration(aws__region="a")
    before = list(config.config_as_list)
    other = write(tmp_path / "other.ini", "[aws]\nregion = other\n")
    with pytest.raises(TypeError, match="section 'gcp' must be a mapping"):
        VeltraneConfiguration(str(other), {"gcp": "not-a-mapping"}, aws__region="b")
    assert config.config_as_list == before
    assert config.config_file_path is None
    assert config.init_params == {"aws__region": "a"}
    assert config.init_config_dict == {}


def test_failed_first_construction_registers_nothing():
    with pytest.raises(TypeError):
        VeltraneConfiguration(config_dict={"aws": 3})
    assert VeltraneConfiguration not in Singleton._instances
    assert records(VeltraneConfiguration()) == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"config_dict": collections.OrderedDict()},
            "Argument 'config_dict' has incorrect type (expected dict, got OrderedDict)",
        ),
        (
            {"config_file_path": pathlib.Path("x")},
            "Argument 'config_file_path' has incorrect type (expected str, got PosixPath)",
        ),
    ],
)
def test_argument_types_checked_before_anything_changes(kwargs, message):
    with pytest.raises(TypeError) as exc:
        VeltraneConfiguration(**kwargs)
    assert str(exc.value) == message
    config = VeltraneConfiguration(aws__region="a")
    with pytest.raises(TypeError) as exc:
        VeltraneConfiguration(aws__region="b", **kwargs)
    assert str(exc.value) == message
    assert config.init_params == {"aws__region": "a"}


def test_clear_instance_forgets_arguments():
    old = VeltraneConfiguration(aws__region="a")
    VeltraneConfiguration.clear_instance()
    VeltraneConfiguration.clear_instance()  # nothing to forget: no error
    new = VeltraneConfiguration()
    assert new is not old and records(new) == []
    assert get_library_code() == "veltrane"


# ---------------------------------------------------------------- lookups


@pytest.fixture
def lookup():
    return VeltraneConfiguration(
        config_dict={
            "aws": {"region": "eu-west-1", "Region": "upper"},
            "gcp": {"other": "x"},
            "t": {"none": None, "five": 5, "true": True, "real": 7.9, "zero": 0, "sp": " 42 "},
        }
    )


def test_get_param_first_match_section_optional(lookup):
    assert lookup.get_param("region", "aws") == "eu-west-1"
    assert lookup.get_param("region") == "eu-west-1"
    assert lookup.get_param("region", "gcp", "dflt") == "dflt"
    assert lookup.get_param("Region", "aws") == "upper"
    assert lookup.get_param("REGION", "aws") is None


@pytest.mark.parametrize(
    "stored, expected",
    [
        ("False", False),
        ("FALSE", False),
        ("f", False),
        ("F", False),
        ("0", False),
        (" 0", True),
        ("no", True),
        ("Off", True),
        ("", True),
        ("true", True),
        ("yes", True),
        ("on", True),
        ("1", True),
        ("0.0", True),
        (0, False),
        (1, True),
        (None, None),
    ],
)
def test_get_param_bool(stored, expected):
    config = VeltraneConfiguration(config_dict={"s": {"k": stored}})
    assert config.get_param_bool("k", "s") is expected


def test_get_param_bool_default_goes_through_the_conversion():
    config = VeltraneConfiguration()
    assert config.get_param_bool("missing") is None
    assert config.get_param_bool("missing", default_value="false") is False


@pytest.mark.parametrize(
    "method, stored, expected",
    [
        ("get_param_int", "42", 42),
        ("get_param_int", " 42 ", 42),
        ("get_param_int", 7.9, 7),
        ("get_param_int", True, 1),
        ("get_param_float", "1e-3", 0.001),
        ("get_param_float", 2, 2.0),
        ("get_param_str", 5, "5"),
        ("get_param_str", True, "True"),
        ("get_param_str", None, None),
        ("get_param_int", None, None),
    ],
)
def test_typed_lookups_convert(method, stored, expected):
    config = VeltraneConfiguration(config_dict={"s": {"k": stored}})
    got = getattr(config, method)("k", "s", "default-ignored-when-found")
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "method, stored, error",
    [("get_param_int", "4.2", ValueError), ("get_param_float", "abc", ValueError), ("get_param_int", [1], TypeError)],
)
def test_typed_lookup_conversion_errors_propagate(method, stored, error):
    config = VeltraneConfiguration(config_dict={"s": {"k": stored}})
    with pytest.raises(error):
        getattr(config, method)("k", "s")


def test_typed_lookups_of_defaults_and_nan():
    config = VeltraneConfiguration(config_dict={"s": {"n": "nan"}})
    assert config.get_param_int("missing", default_value="3") == 3
    assert math.isnan(config.get_param_float("n"))


# ---------------------------------------------------------------- writing the whole configuration


def test_save_to_file_writes_the_value_in_force_once_per_section_and_name(tmp_path):
    config = VeltraneConfiguration(
        aws__region="eu-west-1", misc__cache_dir="/tmp/c", config_dict={"aws": {"region": "us-east-1"}}
    )
    target = tmp_path / "out.config"
    config.save_to_file(target)
    assert target.read_text() == "[aws]\n  region=eu-west-1\n[misc]\n  cache_dir=/tmp/c\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


def test_save_to_file_writes_names_that_differ_in_case_once(isolated_config, tmp_path):
    home, _ = isolated_config
    write(home / FILE, "[aws]\nregion = from-file\nkey_id = k\n")
    target = tmp_path / "out.config"
    VeltraneConfiguration(aws__Region="from-keyword", aws__KEY_ID="K").save_to_file(target)
    assert target.read_text() == "[aws]\n  KEY_ID=K\n  Region=from-keyword\n"
    configuration.VeltraneConfiguration.clear_instance()
    assert VeltraneConfiguration(config_file_path=str(target)).get_param("region", "aws") == "from-keyword"


def test_save_to_file_keeps_sections_together_and_reads_back(tmp_path):
    config = VeltraneConfiguration(
        config_dict={
            "data": {"a": "1", "z": "50%"},
            "databricks": {"m": 3, "z": None},
            "aws": {"z": "same name, other section"},
        }
    )
    target = tmp_path / "out.config"
    config.save_to_file(str(target))
    assert target.read_text() == (
        "[aws]\n  z=same name, other section\n[data]\n  a=1\n  z=50%%\n[databricks]\n  m=3\n  z=None\n"
    )
    VeltraneConfiguration.clear_instance()
    reread = VeltraneConfiguration(str(target))
    assert reread.get_param("z", "data") == "50%"
    assert reread.get_param("m", "databricks") == "3"


def test_save_to_file_of_nothing_writes_an_empty_file(tmp_path):
    VeltraneConfiguration().save_to_file(tmp_path / "empty")
    assert (tmp_path / "empty").read_text() == ""


@pytest.mark.parametrize(
    "config_dict",
    [{"aws": {"region": "eu\n[evil]\n  k=v"}}, {"aws": {"a=b": "v"}}, {"aws]": {"k": "v"}}],
    ids=["newline-value", "delimiter-in-name", "bracket-in-section"],
)
def test_save_to_file_refuses_text_that_would_corrupt_the_file(config_dict, tmp_path):
    target = write(tmp_path / "out" / "old.config", "[old]\n  k=v\n")
    with pytest.raises(ValueError):
        VeltraneConfiguration(config_dict=config_dict).save_to_file(target)
    assert target.read_text() == "[old]\n  k=v\n"
    assert os.listdir(tmp_path / "out") == ["old.config"]  # no temporary file left behind


def test_save_to_file_crash_while_rendering_leaves_the_old_file_whole(monkeypatch, tmp_path):
    target = write(tmp_path / "old.config", "[old]\n  k=v\n")
    target.chmod(0o640)

    def boom(_records):
        raise RuntimeError("renderer failed")

    monkeypatch.setattr(configuration, "_render_records", boom)
    with pytest.raises(RuntimeError, match="renderer failed"):
        VeltraneConfiguration(aws__region="x").save_to_file(target)
    assert target.read_text() == "[old]\n  k=v\n"
    monkeypatch.undo()
    VeltraneConfiguration(aws__region="x").save_to_file(target)
    assert "region=x" in target.read_text()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640  # an existing file keeps its mode


def test_save_to_file_follows_a_symlink(tmp_path):
    real = write(tmp_path / "dotfiles" / "veltrane.config", "")
    link = tmp_path / "link.config"
    link.symlink_to(real)
    VeltraneConfiguration(aws__region="x").save_to_file(link)
    assert link.is_symlink() and real.read_text() == "[aws]\n  region=x\n"


# ---------------------------------------------------------------- the file of highest priority and updates


@pytest.mark.parametrize(
    "variable, files, expected",
    [
        (None, [], "home"),
        (None, ["home", "cwd"], "cwd"),
        ("file", ["explicit-file", "cwd"], "explicit-file"),
        ("folder", ["explicit-folder", "cwd"], "explicit-folder"),
        ("missing", ["cwd"], "cwd"),
        ("empty", ["cwd"], "relative"),
        ("missing", [], "home"),
    ],
)
def test_top_priority_file_path(variable, files, expected, isolated_config, monkeypatch, tmp_path):
    home, work = isolated_config
    paths = {
        "home": home / FILE,
        "cwd": work / FILE,
        "explicit-file": tmp_path / "named.ini",
        "explicit-folder": tmp_path / "folder" / FILE,
    }
    for name in files:
        write(paths[name], "[s]\nk = v\n")
    values = {"file": paths["explicit-file"], "folder": tmp_path / "folder", "missing": tmp_path / "no", "empty": ""}
    if variable:
        monkeypatch.setenv("VELTRANE_CONFIG_PATH", str(values[variable]))
    want = FILE if expected == "relative" else str(paths[expected])
    assert VeltraneConfiguration.top_priority_file_path() == want


def test_update_creates_the_home_file_private_and_keeps_other_parameters(isolated_config):
    home, _ = isolated_config
    config = VeltraneConfiguration()
    config.update_create_config_file("aws", "region", "eu-west-1")
    target = home / FILE
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    config.update_create_config_file("aws", "Access_Key_ID", "AK")
    config.update_create_config_file("misc", "share", "50%")
    config.update_create_config_file("aws", "region", "us-east-1")
    assert config.get_param("region", "aws") is None  # the list changes at the next construction
    config = VeltraneConfiguration()
    assert records(config) == [
        ("aws", "region", "us-east-1"),
        ("aws", "access_key_id", "AK"),
        ("misc", "share", "50%"),
    ]


@pytest.mark.parametrize(
    "value, error", [(5, TypeError), ("a\nb", ValueError), ("a\rb", ValueError)], ids=["int", "lf", "cr"]
)
def test_update_with_a_bad_value_leaves_the_file_unchanged(value, error, isolated_config):
    home, _ = isolated_config
    target = write(home / FILE, "[aws]\nregion = r\n")
    with pytest.raises(error):
        VeltraneConfiguration().update_create_config_file("aws", "region", value)
    assert target.read_text() == "[aws]\nregion = r\n"


def test_update_of_a_malformed_file_raises_and_leaves_it(isolated_config):
    _, work = isolated_config
    target = write(work / FILE, "k = v\n")
    with pytest.warns(UserWarning):
        config = VeltraneConfiguration()
    with pytest.raises(Exception) as exc:
        config.update_create_config_file("aws", "region", "r")
    assert "section" in str(exc.value).lower()
    assert target.read_text() == "k = v\n"


def _save_all(target, monkeypatch):
    monkeypatch.setenv("VELTRANE_AWS__SECRET_ACCESS_KEY", "FAKEsecret1")
    VeltraneConfiguration().save_to_file(str(target))


def _save_plain(target, monkeypatch):
    VeltraneConfiguration(config_dict={"aws": {"region": "r"}}).save_to_file(str(target))


@pytest.mark.parametrize(
    "write_file, mode",
    [
        (_save_all, 0o600),
        (lambda target, _: configuration.update_config_file(str(target), "aws", {"secret_access_key": "s"}), 0o600),
        (lambda target, _: configuration.update_config_file(str(target), "databricks", {"api_key": "k"}), 0o600),
        # the file holds a secret already: whatever the write adds, it is one that holds a secret
        (
            lambda target, _: (
                target.write_text("[gcp]\nrefresh_token = t\n"),
                target.chmod(0o644),
                configuration.update_config_file(str(target), "aws", {"region": "r"}),
            ),
            0o600,
        ),
        (lambda target, _: configuration.update_config_file(str(target), "aws", {"region": "r"}), 0o644),
        (_save_plain, 0o644),
    ],
    ids=["save-env-secret", "update-secret", "update-api-key", "update-beside-a-secret", "update-plain", "save-plain"],
)
def test_any_write_that_puts_a_secret_in_a_file_makes_it_private(
    write_file, mode, isolated_config, monkeypatch, tmp_path
):
    target = write(tmp_path / "team.config", "[misc]\ncache_dir = /tmp/c\n")
    target.chmod(0o644)
    write_file(target, monkeypatch)
    assert stat.S_IMODE(target.stat().st_mode) == mode


def test_a_secret_goes_into_a_new_private_file_even_where_the_old_one_has_other_links(isolated_config, tmp_path):
    target = write(tmp_path / "team.config", "[misc]\ncache_dir = /tmp/c\n")
    target.chmod(0o644)
    other = tmp_path / "shared.config"
    os.link(target, other)  # a second name of the file, readable by others
    configuration.update_config_file(str(target), "aws", {"secret_access_key": "FAKEsecret1"})
    assert stat.S_IMODE(target.stat().st_mode) == 0o600 and "FAKEsecret1" in target.read_text()
    assert "FAKEsecret1" not in other.read_text() and stat.S_IMODE(other.stat().st_mode) == 0o644
