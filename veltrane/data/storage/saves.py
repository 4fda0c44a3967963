"""Saved-service directories that become visible only when whole: the code lives in ``veltrane._saves.commit``."""

from veltrane._saves.commit import (
    MANIFEST_FILE,
    MAX_MANIFEST_BYTES,
    MAX_NAME_CHARS,
    MAX_PARAMS_BYTES,
    MAX_PARSE_BYTES,
    SAVE_MARK_KEY,
    CommittedSave,
    check_save_name,
    commit_save,
    damaged_save,
    find_save,
    load_json,
    open_save,
    save_step,
    saved_name,
)

__all__ = [
    "MANIFEST_FILE",
    "MAX_MANIFEST_BYTES",
    "MAX_NAME_CHARS",
    "MAX_PARAMS_BYTES",
    "MAX_PARSE_BYTES",
    "SAVE_MARK_KEY",
    "CommittedSave",
    "check_save_name",
    "commit_save",
    "damaged_save",
    "find_save",
    "load_json",
    "open_save",
    "save_step",
    "saved_name",
]
