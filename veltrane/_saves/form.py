"""What a save is made of: the names its folders take, the limits a reader keeps, and its manifest.

The manifest "save_manifest.json" commits a save (see ``veltrane._saves.commit``): it names the save, records
when it was made and by which class, and lists every other file of the save with its size and SHA-256.
"""

import contextlib
import datetime
import hashlib
import json
import os
import re
import reprlib
import shutil
import socket
import stat
import tempfile
import time
import uuid

from veltrane._files import fsync_file

MANIFEST_FILE = "save_manifest.json"
MANIFEST_FORMAT = 1
MAX_MANIFEST_BYTES = 1 << 20
# A description larger than this is refused before it is read, on every store. Descriptions grow with the leaves of
# a tree (they hold the coresets of its nodes), and parse into a few times their size (see bench/NOTES.md, Figures
# behind comments).
MAX_PARAMS_BYTES = 128 << 20
# A description whose parsing may take more memory than this (`json_parse_estimate`) is refused unparsed: JSON made
# of small containers ("[{},{},...]") or of numbers parses into many times its size (see bench/NOTES.md, Figures
# behind comments).
MAX_PARSE_BYTES = 512 << 20
PARAMS_FILE = "service_params.json"
# The key of "service_params.json" by which a save of this version says it has a manifest: such a save found
# without one is damaged, not a save of the format before manifests.
SAVE_MARK_KEY = "save_manifest"
# The model file that a save of the format before manifests may hold beside its description and database.
LEGACY_MODEL_FILE = "model.pickle"
# A writer keeps a lease while it writes: it stamps it anew every ``LEASE_REFRESH_SECONDS`` (locally its hidden
# folder's time, in the cloud the object ``LEASE_FILE`` of its folder). A writer's folder whose lease is older
# than ``LEASE_SECONDS`` by the store's own clock (the time the store gives the next writer's own lease) is left by
# a writer that is gone, whatever the clocks of the machines that wrote it say.
LEASE_FILE = ".save_lease"
LEASE_SECONDS = 600
LEASE_REFRESH_SECONDS = 30
# A cloud writer's folder that holds no file at all (not even its lease) is left by a writer that died once this
# long has passed since the time stamp of its name.
STALE_UPLOAD_SECONDS = 24 * 3600

_NAME = re.compile(r"[A-Za-z0-9._-]+")
# The folder names a save's writers give their own folders (see `_stage_pattern`, `_old_pattern`, `_gone_pattern`): a
# save name of that form would name a folder the next save of another name takes for its own and removes.
_WRITER_FOLDER = re.compile(r"\..+\.(?:saving\.[A-Za-z0-9-]+\.\d+|old|gone)\.[0-9a-f]{16}")
# The longest save name: its longest folder name, ".<name>.saving.<host, 32 at most>.<pid>.<16 hex digits>", then
# stays within the 255 bytes file systems allow.
MAX_NAME_CHARS = 150
_STAMP = "%Y%m%d_%H%M%S"


def _host():
    """The writer's machine in its folder's name: the host name, and a digest of the boot and the PID namespace the
    writer runs in. Process ids tell writers apart only within one namespace of one boot: two containers that share
    a host name (and a volume) have namespaces of their own, and a writer of another namespace is judged by its
    lease alone."""
    host = re.sub(r"[^A-Za-z0-9-]", "-", socket.gethostname())[:23] or "host"
    return host + "-" + _boot_and_namespace()


def _boot_and_namespace():
    """8 hex digits of this boot's id and the PID namespace of the process (what the system tells of them)."""
    parts = []
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as f:
            parts.append(f.read(64).strip())
    except OSError:
        pass
    try:
        st = os.stat("/proc/self/ns/pid")
        parts.append(b"%d:%d" % (st.st_dev, st.st_ino))
    except OSError:
        pass
    return hashlib.sha256(b"|".join(parts)).hexdigest()[:8]


def _process_gone(pid):
    """Whether no process of this host has the id ``pid``."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OverflowError):
        pass
    return False


# The private folders in the system's temporary folder that hold the local copies of a cloud save being written or a
# cloud save being loaded: ".veltrane_save.<host>.<pid>.<16 hex digits>" (".veltrane_load." for a load).
_SCRATCH_PATTERN = re.compile(r"\.veltrane_(?:save|load)\.([A-Za-z0-9-]+)\.(\d+)\.[0-9a-f]{16}")


@contextlib.contextmanager
def scratch_folder(kind):
    """A new private folder in the system's temporary folder for the local copies of a cloud save (``kind``
    "save") or load ("load"), removed when the block ends. A process killed meanwhile cannot remove its own: each
    new one first removes those of processes of this host (boot and PID namespace) that ended."""
    base = tempfile.gettempdir()
    _remove_dead_scratch(base)
    folder = os.path.join(base, ".veltrane_%s.%s.%d.%s" % (kind, _host(), os.getpid(), uuid.uuid4().hex[:16]))
    os.mkdir(folder, 0o700)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _remove_dead_scratch(base):
    """Remove the scratch folders (`scratch_folder`) in ``base`` of processes of this host that ended."""
    try:
        entries = os.listdir(base)
    except OSError:
        return
    host = None
    for entry in entries:
        match = _SCRATCH_PATTERN.fullmatch(entry)
        if match is None:
            continue
        host = host or _host()
        pid = int(match.group(2))
        if match.group(1) == host and pid != os.getpid() and _process_gone(pid):
            shutil.rmtree(os.path.join(base, entry), ignore_errors=True)


# How a message shows a value read from a save or given by a caller, which may be of any size: cut short.
_SHOWN = reprlib.Repr()
_SHOWN.maxstring = _SHOWN.maxother = 200
_SHOWN.maxlevel = 3


def _shown(value):
    """``repr(value)``, cut short past 200 characters or a few items for a message."""
    return _SHOWN.repr(value)


def default_save_name(cls):
    """The name a save of a service of class ``cls`` takes when none is given: the class's name in lower case."""
    return cls.__name__.lower()


def check_save_name(name):
    """``name`` when every storage keeps it as given: letters, digits, ".", "_" and "-", not "." or "..", not of the
    form of a writer's own folder, at most ``MAX_NAME_CHARS`` long; else ``ValueError`` (nothing has been written
    yet)."""
    if not isinstance(name, str) or not _NAME.fullmatch(name) or name in (".", ".."):
        raise ValueError(
            f"Save name {name!r} must be a single directory or file name made of letters, digits, '.', '_' and '-'"
        )
    if _WRITER_FOLDER.fullmatch(name):
        raise ValueError(f"Save name {name!r} has the form of the folder a save's writer works in; choose another name")
    if len(name) > MAX_NAME_CHARS:
        raise ValueError(
            f"Save name {name!r} has {len(name)} characters; at most {MAX_NAME_CHARS} can be "
            f"used, as the save's folder names add up to 66 more and file systems allow 255"
        )
    return name


# What a file name of a save may not hold: separators, URI syntax (a name read as a "file:" URI would name another
# file), escapes, NUL and other control characters.
_NOT_IN_FILE_NAME = re.compile(r"[/\\#?%\x00-\x1f\x7f]")


# The longest file name (bytes, UTF-8) file systems keep.
_MAX_FILE_NAME_BYTES = 255


def plain_file_name_problem(fname):
    """None when ``fname`` is a plain file name inside a save (no separator, no URI syntax "#", "?", "%", no escape
    or control character, not "." or "..", at most 255 bytes), else what it is not, for a message."""
    if not isinstance(fname, str) or not fname or fname in (".", "..") or _NOT_IN_FILE_NAME.search(fname):
        return f"{_shown(fname)}, which is no plain file name inside the save"
    if len(fname.encode("utf-8", "surrogatepass")) > _MAX_FILE_NAME_BYTES:
        return f"{_shown(fname)}, a name longer than file systems keep ({_MAX_FILE_NAME_BYTES} bytes)"
    return None


def damaged_save(save_dir, file_name, reason):
    """The one error of a damaged save: which save, which file, what is wrong (a ``reason`` that is a
    `NewerFormat` gives the error of `newer_format` instead: such a save is whole, only too new)."""
    if isinstance(reason, NewerFormat):
        return newer_format(save_dir, reason.version, reason.reads)
    return ValueError(f"The save {save_dir} is damaged: {file_name} {reason}")


class NewerFormat(str):
    """Why a file of a save is not read when its format is newer than this version reads: "is of format version
    2, newer than ...", read as any other reason and made the error of `newer_format` by `damaged_save`."""

    def __new__(cls, version, reads):
        text = super().__new__(
            cls,
            "is of format version %d, newer than this version of veltrane reads (format "
            "version %d at most)" % (version, reads),
        )
        text.version, text.reads = version, reads
        return text


def newer_format(save_dir, version, reads):
    """The one error of a save written in a newer format (``version``) than this version of veltrane reads
    (``reads`` at most), its manifest's or its description's."""
    return ValueError(
        "The save %s %s: load it with a newer version of veltrane" % (save_dir, NewerFormat(version, reads))
    )


def json_parse_estimate(data):
    """An upper estimate of the memory (bytes) that parsing the JSON text ``data`` takes: every "{" or "[" a
    container of 150 bytes, every "," an element of 48, every ":" a key of 64, and the text at up to 4 bytes a
    character. Counted in C over the bytes (inside strings too, which only raises the estimate)."""
    return 150 * (data.count(b"{") + data.count(b"[")) + 48 * data.count(b",") + 64 * data.count(b":") + 4 * len(data)


def _parse_cost_problem(data):
    if json_parse_estimate(data) > MAX_PARSE_BYTES:
        return f"would take more than {MAX_PARSE_BYTES / 2**20:g} MB of memory to parse; it is not parsed"
    return None


def load_json(save_dir, fname, data):
    """The JSON document in ``data`` (the file ``fname`` of a save); text that would take more than
    ``MAX_PARSE_BYTES`` of memory to parse is refused unparsed, as is text that is no JSON."""
    problem = _parse_cost_problem(data)
    if problem is not None:
        raise damaged_save(save_dir, fname, problem)
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise damaged_save(save_dir, fname, f"is not valid JSON ({type(e).__name__})") from e


def _sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _is_plain_file(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------------------------------
# Manifests


def _new_manifest(name, override, service_class, files, after=None):
    """The manifest of a new save; its recorded time is now, or just after ``after`` (nanoseconds) when the clock
    is behind it."""
    now = time.time_ns()
    if after is not None and now <= after:
        now = after + 1
    stamp = datetime.datetime.fromtimestamp(now // 10**9, datetime.timezone.utc)
    return {
        "format": MANIFEST_FORMAT,
        "name": name,
        "saved_at": stamp.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % (now % 10**9),
        "saved_at_ns": now,
        "save_id": uuid.uuid4().hex,
        "override": bool(override),
        "service_class": service_class,
        "files": files,
    }


def _file_entries(folder):
    """{file name: {"size", "sha256"}} of the regular files directly in ``folder`` (flushed to disk)."""
    files = {}
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry == MANIFEST_FILE or not _is_plain_file(path):
            continue
        fsync_file(path)
        files[entry] = {"size": os.lstat(path).st_size, "sha256": _sha256_file(path)}
    return files


def _parse_manifest(data):
    """(manifest, None) for the valid manifest in ``data``, else (None, what makes it unusable)."""
    if len(data) > MAX_MANIFEST_BYTES:
        return None, f"is larger than {MAX_MANIFEST_BYTES} bytes"
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None, "is not valid JSON"
    if not isinstance(doc, dict):
        return None, "holds no JSON object"
    if type(doc.get("format")) is int and doc["format"] > MANIFEST_FORMAT:
        return None, NewerFormat(doc["format"], MANIFEST_FORMAT)
    if doc.get("format") != MANIFEST_FORMAT:
        return None, f"has the format {_shown(doc.get('format'))}; this version reads format {MANIFEST_FORMAT}"
    if (
        not isinstance(doc.get("name"), str)
        or type(doc.get("saved_at_ns")) is not int
        or not isinstance(doc.get("save_id"), str)
        or not isinstance(doc.get("files"), dict)
        or not isinstance(doc.get("service_class"), (str, type(None)))
    ):
        return None, "misses fields of a manifest"
    for fname, entry in doc["files"].items():
        if fname == MANIFEST_FILE:
            return None, f"lists {_shown(fname)}, which is no file of the save"
        problem = plain_file_name_problem(fname)
        if problem is not None:
            return None, "lists " + problem
        if (
            not isinstance(entry, dict)
            or type(entry.get("size")) is not int
            or not isinstance(entry.get("sha256"), str)
        ):
            return None, f"has no valid size and checksum for {_shown(fname)}"
    if PARAMS_FILE not in doc["files"]:
        return None, f"does not list {PARAMS_FILE}"
    return doc, None


def _order(manifest):
    return manifest["saved_at_ns"], manifest["save_id"]


def _stamped(manifest):
    """``<name>_<%Y%m%d_%H%M%S>`` of the manifest's name and save time (None for a time that has no date)."""
    try:
        return "%s_%s" % (manifest["name"], time.strftime(_STAMP, time.gmtime(manifest["saved_at_ns"] // 10**9)))
    except (OverflowError, OSError, ValueError):
        return None


def _in_own_folder(manifest, entry, local):
    """Whether ``entry`` is a folder name the save of ``manifest`` may have: a save is written into a folder named
    by its name and its recorded time (and id), an override's locally into ``<name>`` (or, set aside, into
    ".<name>.old.<id>"). A manifest in another folder was copied or moved there: it does not describe that folder."""
    base = _stamped(manifest)
    if base is None:
        return False
    tagged = base + "_" + manifest["save_id"][:8]
    if not local:
        return entry == tagged
    if manifest.get("override"):
        return entry == manifest["name"] or bool(_old_pattern(manifest["name"]).fullmatch(entry))
    return entry in (base, tagged)


def _stamp_pattern(name, writer_id):
    """The names that ``name`` gives its saves: bare, with a time stamp, and with an id after it (``writer_id``:
    only with the id, the folder of a cloud writer)."""
    stamped = re.escape(name) + r"_(\d{8}_\d{6})"
    if writer_id:
        return re.compile(stamped + r"_[0-9a-f]{8}")
    return re.compile(re.escape(name) + r"(?:_\d{8}_\d{6}(?:_[0-9a-f]{8})?)?")


def _old_pattern(name):
    """The folder of a local save of ``name`` that an override set aside (".<name>.old.<16 hex digits>")."""
    return re.compile(r"\." + re.escape(name) + r"\.old\.[0-9a-f]{16}")


def _stage_pattern(name):
    """The folder of a local writer of ``name`` (".<name>.saving.<host>.<pid>.<16 hex digits>"); the groups are
    the host and the process id."""
    return re.compile(r"\." + re.escape(name) + r"\.saving\.([A-Za-z0-9-]+)\.(\d+)\.[0-9a-f]{16}")


def _gone_pattern(name):
    """The folder a local save or writer's folder of ``name`` is renamed to for its removal
    (".<name>.gone.<16 hex digits>"): no reader looks at it, and the next save removes what is left of it."""
    return re.compile(r"\." + re.escape(name) + r"\.gone\.[0-9a-f]{16}")
