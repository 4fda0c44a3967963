"""Pickles in an HDF5 data file, checked with h5py (which unpickles nothing) before PyTables or pandas reads them.

Saves of older versions hold the manager's working file, with pandas' pickles; `check_pickles` refuses one that
could run code when it is read. `_pickle_candidates` tells which attribute texts PyTables takes for pickles (the
saved form leaves them out).
"""

import io
import os
import pickle
import pickletools
import re

import h5py
import numpy as np

# Opcodes by which a pickle reaches a class or a function (everything that can run code needs one of them).
_NAMING_OPCODES = frozenset({"GLOBAL", "STACK_GLOBAL", "INST", "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID"})
# What a pickled object column (a PyTables object atom, as pandas writes columns of text or mixed values) may name:
# numpy's array and scalar reconstruction.
_ARRAY_GLOBALS = frozenset(
    (module, name)
    for module in ("numpy.core.multiarray", "numpy._core.multiarray", "numpy")
    for name in ("_reconstruct", "scalar", "ndarray", "dtype")
)


class _ArrayUnpickler(pickle.Unpickler):
    """Unpickles plain values and numpy arrays of them; any other class or function is refused unimported."""

    def find_class(self, module, name):
        if (module, name) in _ARRAY_GLOBALS:
            return super().find_class(module, name)
        raise pickle.UnpicklingError("names %s.%s" % (module, name))

    def persistent_load(self, pid):
        raise pickle.UnpicklingError("holds a persistent reference")


def _names_a_global(data):
    """Whether the pickle ``data`` may reach a class or function (checked from its opcodes, nothing is built): it
    names one, or it cannot be read to its end as a pickle, so what an unpickler makes of it is not known."""
    try:
        for opcode, _, _ in pickletools.genops(data):
            if opcode.name in _NAMING_OPCODES:
                return True
    except Exception:
        return True
    return False


# A pickle of PyTables 1.x filters is read after this change (see `_pickle_candidates`).
_OLD_FILTERS = re.compile(rb"\(([ic])tables\.Leaf\n")


def _attr_texts(value):
    """The byte strings an attribute value holds, whatever type h5py returns it as: text (a variable-length string
    comes back as ``str``), bytes, numpy strings, and arrays or lists of them; nothing for other values."""
    if isinstance(value, (bytes, np.bytes_)):
        return [bytes(value)]
    if isinstance(value, str):  # np.str_ too
        return [value.encode("utf-8", "surrogateescape")]
    if isinstance(value, (np.ndarray, list, tuple)):
        items = (
            np.asarray(value, dtype=object).ravel()
            if not isinstance(value, np.ndarray) or value.dtype.kind in "OSU"
            else ()
        )
        return [text for item in items for text in _attr_texts(item)]
    return []


def _pickle_candidates(value):
    """The byte strings of an attribute value that PyTables may unpickle: each text that ends in "." once its
    trailing NULs are stripped (as PyTables strips them), but "0" and "0.", with the form PyTables 1.x filters are
    rewritten to. Wider than PyTables' own rule (a scalar string that is not UTF-8): whatever form a forged file
    gives an attribute, it is checked."""
    out = []
    for text in _attr_texts(value):
        text = text.rstrip(b"\0")
        if text.endswith(b".") and text not in (b"0", b"0."):
            out += [text, _OLD_FILTERS.sub(rb"(\1tables.filters\n", text, 1)]
    return out


def check_pickles(path):
    """Refuse (``pickle.UnpicklingError``) an HDF5 data file holding a pickle that could run code when it is read.

    Saves of older versions hold the working file, with pandas' pickles; a save of this version holds none, and
    is checked all the same before it is read.

    PyTables unpickles attributes that are byte strings ending in "." (pandas keeps its table descriptions so) and
    the rows of object arrays (pandas' columns of text or mixed values). The first may hold only plain values
    (checked from the opcodes: no class or function named at all), whatever type the attribute is stored as (see
    `_pickle_candidates`); the second numpy arrays of plain values (unpickled here with every other class or
    function refused). Read with h5py, which unpickles nothing; an attribute h5py cannot read is refused.
    """
    problems = []

    def visit(name, obj):
        pseudo_atom = None
        for key in obj.attrs:
            try:
                value = obj.attrs[key]
            except Exception:  # h5py cannot read it: it cannot be checked, so the file is not read
                problems.append("the attribute %r of %s, which cannot be checked" % (key, name or "/"))
                continue
            if any(_names_a_global(text) for text in _pickle_candidates(value)):
                problems.append("the attribute %r of %s" % (key, name or "/"))
            if key == "PSEUDOATOM":
                pseudo_atom = value
        if isinstance(obj, h5py.Dataset) and b"object" in _attr_texts(pseudo_atom):
            for row in obj[()]:
                try:
                    _ArrayUnpickler(io.BytesIO(np.asarray(row).tobytes())).load()
                except pickle.UnpicklingError as e:
                    if str(e).startswith(("names ", "holds ")):
                        problems.append("a row of %s" % name)
                        break
                except Exception:
                    pass  # what cannot be unpickled here cannot be unpickled when read either

    try:
        f = h5py.File(path, "r")
    except OSError:
        return  # no HDF5 file: reading it fails later, unpickling nothing
    with f:
        visit("", f)
        f.visititems(visit)
    if problems:
        raise pickle.UnpicklingError(
            "The data file %s holds a pickle that names a class or function (%s); a load does not unpickle it"
            % (os.path.basename(str(path)), problems[0])
        )
