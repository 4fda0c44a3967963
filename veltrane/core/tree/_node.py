"""The in-memory record of one tree node (`TreeNode`) and the plain values it is saved as: row counts (an int, or a
dict per class label), sequence ranges and the JSON-safe form of its fields.

Costs: a record holds its selected ids and weights (coreset size), a leaf also its members as runs of ids (see
`_members`): memory grows with the number of nodes and the coreset size, never with the rows; the larger arrays lie
in a temporary file (see "On disk" below), so the memory a tree keeps grows with the number of nodes only.

Weights. Every record lives as long as the tree, so its weights are kept in four bytes each where that loses nothing
that matters: a sampled node's weights are the tree's own estimates (each row's share of the rows it stands for),
of which float32's 24 bits keep every weight to 6e-8 of its value, and their sum (the rows the node represents) to
far less than a row; they are rounded to float32 (:func:`sampled_weights`) and kept so. Weights a node keeps as they
were given (a node that kept every row keeps the rows' own sample weights) stay float64 unless float32 holds each one
exactly.
Readers always get float64 (``TreeNode.w``), so a record saves, loads and sums as before; a loaded record keeps its
float32 weights compact again, since they convert back exactly.

Ids. A node's selected ids ascend (a leaf's as its chunk's rows, a parent's drawn from its children's): a record keeps
them as the first id and the gaps after it (:class:`_IdGaps`), in the narrowest unsigned type that holds the largest
gap: two bytes an id while they lie fewer than 65,536 apart, where a leaf's int64 ids take eight. Reading them
(``TreeNode.ind``) adds the gaps up, one pass over the coreset's ids, in the type they were given in (a leaf's int64;
a parent's int32 while they fit). Ids that do not strictly ascend, or whose gaps are as wide as the ids, stay an
array. A leaf's data manager maps the leaf's stored rows with the very object the record keeps (one copy for both:
see ``stored_ids``); the manager reads it as an array where it needs one.

On disk. Every node of a tree stays for the tree's life, and the nodes grow with the rows (a leaf a chunk), so what a
record keeps in memory would too: a record keeps its weights and its ids' gaps in the process's temporary file of
record arrays where they are large enough (see `_on_disk`), and reads them back from there. A leaf's cleaning
candidates and validation sample are kept the same way: their ids as gaps where they ascend (a validation sample's
do; candidates stay in the order of their scores), their scores as they are and their labels in the file (numbers),
or coded and packed (texts and other objects, :class:`_CodedLabels`); each reads back as the array it was given,
when cleaning, validation, a change or a save asks for it.
"""

import threading
import weakref
from dataclasses import dataclass, field
from typing import Any, List, Optional

import numpy as np
import pandas as pd

from veltrane.core.tree import _on_disk
from veltrane.core.tree._members import IdRuns, PackedLabels, narrowest_int
from veltrane.core.tree._on_disk import OnDisk, in_memory, spilled

_F32 = np.finfo(np.float32)


def sampled_weights(w, narrow=False):
    """A sampled node's weights as its record keeps them, in float64: each rounded to float32 where every weight is
    a normal float32 number (or zero), else as they are (a weight beyond float32's range or below its normal
    numbers would lose more than its last digits). The rows the node hands on carry the same weights as its record,
    so a level read back from the record weighs its rows as the build did. With ``narrow``, rounded weights are
    returned as the float32 array itself (the record keeps it as it is)."""
    w = np.asarray(w, dtype=np.float64)
    if len(w):
        # every weight's size within float32's range (a NaN fails it), and those below its normal numbers zeros:
        # two reductions and masks of a byte a weight, no array of the weights' size
        top, tiny = max(-float(w.min()), float(w.max())), float(_F32.tiny)
        if not top <= float(_F32.max) or np.count_nonzero((w > -tiny) & (w < tiny)) != np.count_nonzero(w == 0):
            return w
    w = w.astype(np.float32)
    return w if narrow else w.astype(np.float64)


def _kept_weights(w):
    """Weights as a record keeps them: float32 as they stand, others as float64, in float32 where each one converts
    back exactly (integer weights, halves, weights loaded from a save of float32 weights)."""
    w = np.asarray(w)
    if w.dtype == np.float32:
        return w
    w = np.asarray(w, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):  # a weight beyond float32's range: kept as float64
        narrow = w.astype(np.float32)
    return narrow if np.array_equal(narrow, w) else w


class _IdGaps:
    """Strictly ascending ids as the first one and the gaps after it (see the module docstring); ``dtype``: the
    type the ids read back in."""

    __slots__ = ("first", "gaps", "dtype")

    @classmethod
    def of(cls, ids):
        """The gaps of ``ids`` where they take fewer bytes than the ids, else ``ids`` as they are."""
        ids = np.asarray(ids)
        if ids.ndim != 1 or ids.dtype.kind not in "iu" or len(ids) < 2:
            return ids
        gaps = np.diff(ids.astype(np.int64, copy=False))
        if gaps.min() < 1:  # not strictly ascending
            return ids
        top = int(gaps.max())
        for dtype in (np.uint8, np.uint16, np.uint32):
            if np.dtype(dtype).itemsize >= ids.dtype.itemsize:
                break
            if top <= np.iinfo(dtype).max:
                out = cls.__new__(cls)
                out.first, out.gaps, out.dtype = int(ids[0]), spilled(gaps.astype(dtype)), ids.dtype
                return out
        return ids

    def narrowed(self, at_least):
        """The same ids read back in the narrowest type, ``at_least`` as wide, that holds them (as
        ``narrowest_int`` picks it), or None where they would no longer take fewer bytes as gaps. One sum of the
        gaps finds the last id: the ids themselves are not read back."""
        last = self.first + int(np.sum(in_memory(self.gaps), dtype=np.int64))
        dtype = narrowest_int(np.array([self.first, last], dtype=self.dtype), at_least=at_least).dtype
        if dtype == self.dtype:
            return self
        if self.gaps.dtype.itemsize >= dtype.itemsize:
            return None
        out = _IdGaps.__new__(_IdGaps)
        out.first, out.gaps, out.dtype = self.first, self.gaps, dtype
        return out

    def ids(self):
        out = np.empty(len(self.gaps) + 1, np.int64)
        out[0] = self.first
        np.cumsum(in_memory(self.gaps), dtype=np.int64, out=out[1:])
        out[1:] += self.first
        return out.astype(self.dtype, copy=False)

    def __len__(self):
        return len(self.gaps) + 1

    def __array__(self, dtype=None, copy=None):
        """The ids as a fresh array (numpy's reading of the object: ``np.asarray``, ``np.isin``, ...)."""
        ids = self.ids()
        return ids if dtype is None else ids.astype(dtype, copy=False)


# The largest relative gap between a coreset's weights (of a class) and the rows they stand for that a coreset is
# handed out with: a fresh build's weights sum to its rows to float32's rounding of each weight, far below it; a
# change (new labels, rows removed) re-weights or only recounts nodes, whose weights then sum to the rows they stood
# for before it.
WEIGHT_SUM_TOLERANCE = 1e-10


def weights_summing_to(w, y, n_represents):
    """Coreset weights ``w`` (of rows labelled ``y``) scaled, class by class (all at once where ``n_represents`` is
    an int), to sum to the rows they stand for, where they are off by more than ``WEIGHT_SUM_TOLERANCE``: each
    weight is its row's share of those rows. A class of the counts without a row among the weights, or with no
    positive weight, keeps what it has. ``w`` itself where nothing is off."""
    w = np.asarray(w, dtype=np.float64)
    if isinstance(n_represents, dict):
        if y is None or not len(w):
            return w
        labels = np.asarray(y)
        groups = [(labels == k, v) for k, v in n_represents.items()]
    else:
        groups = [(None, n_represents)]
    out = w
    for at, count in groups:
        part = w if at is None else w[at]
        total = float(part.sum()) if len(part) else 0.0
        if not (total > 0 and np.isfinite(total) and count) or abs(total / count - 1) <= WEIGHT_SUM_TOLERANCE:
            continue
        if out is w:
            out = w.copy()
        if at is None:
            out *= count / total
        else:
            out[at] *= count / total
    return out


def _add_represents(a, b):
    """Sum of two row counts: ints, or dicts of counts per class label."""
    if isinstance(a, dict) or isinstance(b, dict):
        out = dict(a or {}) if isinstance(a, dict) else {}
        for k, v in (b or {}).items() if isinstance(b, dict) else ():
            out[k] = out.get(k, 0) + v
        return out
    return (a or 0) + (b or 0)


@dataclass
class TreeNode:
    """In-memory record of one tree node (rows themselves live in the data manager).

    ``ind``/``w``: selected row ids (a parent's in int32 while they fit; kept as gaps where the module docstring
    says) and their coreset weights (float64 when read; kept as float32 where the module docstring says).
    ``n_represents``: rows below the node (a dict per class label for classification trees).
    ``cl_ind``/``cl_sens``/``cl_y``: the rows of highest sensitivity below a leaf, the candidates of cleaning.
    ``sample_ind``: a random share of a leaf's rows kept for validation. ``members``/``member_y`` (leaves only): the
    ids of every row the leaf stands for (an :class:`IdRuns`) and, in a classification tree, their labels in the
    order of the ids (a :class:`PackedLabels`); ``n_represents`` counts them.
    """

    node_id: str
    height: int
    index: int
    ind: np.ndarray
    w: np.ndarray
    n_represents: Any = 0
    sum_orig_weights: float = 0.0
    seq_from: Any = None
    seq_to: Any = None
    children: List[str] = field(default_factory=list)
    parent: Optional[str] = None
    is_buffer: bool = False
    cl_ind: Optional[np.ndarray] = None
    cl_sens: Optional[np.ndarray] = None
    cl_y: Optional[np.ndarray] = None
    sample_ind: Optional[np.ndarray] = None
    members: Optional[IdRuns] = None
    member_y: Optional[PackedLabels] = None
    metadata: Any = None
    model: Any = None

    def __setattr__(self, name, value):
        # a snapshot taken since the record's last change keeps its fields as they were first (see `open_journal`)
        for ref in _JOURNALS:
            journal = ref()
            if journal is not None:
                journal.note(self)
        object.__setattr__(self, name, value)

    def __setstate__(self, state):
        # a pickle of a record that held its arrays under their own names: they are kept as the fields keep them
        state = dict(state)
        plain = {name: state.pop(name) for name in _KEPT_FIELDS if name in state}
        self.__dict__.update(state)
        for name, value in plain.items():
            setattr(self, name, value)

    def keep_ids_compact(self):
        """Keep a parent's ids in int32 while they fit, as gaps where that is smaller (see the module docstring);
        they read the same. (Every record keeps its ids as gaps where that is smaller, however they are set.)"""
        gaps = self._ind
        narrowed = gaps.narrowed(np.int32) if isinstance(gaps, _IdGaps) else None
        if narrowed is not None:  # the gaps stay: the ids are only read back in another type
            self._ind = narrowed
            return
        self.ind = narrowest_int(self.ind, at_least=np.int32)

    def stored_ids(self, compact=False, selected=None):
        """Ids of the rows the data manager keeps for this node; with ``compact``, in the form the record keeps
        ids: where they are the node's selected ids alone, the record's own object, which the data manager's map
        of the node's rows then shares (numpy reads it as the array of the ids). ``selected``: the node's selected
        ids (``ind``) as an array the caller holds, read in place of the record's own form of them."""
        extras = [extra for extra in (self.cl_ind, self.sample_ind) if extra is not None and len(extra)]
        if not extras:  # the selected ids alone: the compact form is the record's, read nowhere
            return self._ind if compact else self.ind if selected is None else selected
        ids = np.unique(np.concatenate([self.ind if selected is None else selected] + extras))
        return _IdGaps.of(ids) if compact else ids

    _ARRAYS = ("ind", "w", "cl_ind", "cl_sens", "cl_y", "sample_ind", "member_y")

    def to_dict(self, arrays=None):
        """The node's fields; with ``arrays`` (a function of one array), each array field is what it returns."""
        out = {}
        for name in self.__dataclass_fields__:
            if name == "model":
                continue
            out[name] = getattr(self, name)
        if self.members is not None:  # saved as [start, stop) pairs
            out["members"] = {
                "runs": self.members.pairs().tolist() if arrays is None else arrays(self.members.pairs().reshape(-1))
            }
        if self.member_y is not None:  # saved as the labels themselves
            out["member_y"] = self.member_y.values()
        for name in ("seq_from", "seq_to"):  # a date as its ISO text, marked as such
            if hasattr(out[name], "isoformat") and not isinstance(out[name], str):
                out[name] = {"timestamp": out[name].isoformat()}
        if arrays is not None:
            for name in self._ARRAYS:
                if isinstance(out[name], np.ndarray):
                    out[name] = arrays(out[name])
        return out

    @classmethod
    def from_dict(cls, state):
        state = dict(state)
        for name in cls._ARRAYS:
            if state.get(name) is not None:
                state[name] = np.asarray(state[name])
        state["ind"] = (
            np.asarray(state.get("ind", []), dtype=np.int64) if state.get("ind") is not None else np.empty(0, np.int64)
        )
        state["w"] = np.asarray(state.get("w", []), dtype=np.float64) if state.get("w") is not None else np.empty(0)
        if state.get("members") is not None:
            state["members"] = IdRuns.from_pairs(state["members"]["runs"])
        if state.get("member_y") is not None:
            state["member_y"] = PackedLabels(state["member_y"])
        for name in ("seq_from", "seq_to"):
            if isinstance(state.get(name), dict) and "timestamp" in state[name]:
                state[name] = pd.Timestamp(state[name]["timestamp"])
        rec = cls(**{k: v for k, v in state.items() if k in cls.__dataclass_fields__})
        if rec.children:  # a parent holds its ids as it did when built
            rec.keep_ids_compact()
        return rec


class _Journal:
    """The fields that records held when a snapshot was taken, kept for a record at its first change since (a change
    replaces a record's fields, never writes into them: a shallow copy keeps what it was).

    Every record that changes is noted, those made after the snapshot too (their first fields, at their making): a
    journal so costs nothing a record the snapshot names, where a set of them cost a pass over every record at each
    snapshot. Only the records of the snapshot are asked for (`fields`): they are alive as long as the snapshot, so
    no other record noted meanwhile has one of their ids."""

    __slots__ = ("before", "__weakref__")

    def __init__(self):
        self.before = {}

    def note(self, rec):
        key = id(rec)
        if key not in self.before:
            # taken before the change; of two threads changing the record at once, the first copy stays
            self.before.setdefault(key, rec.__dict__.copy())

    def fields(self, rec):
        """``rec``'s fields as they were when the journal was opened."""
        before = self.before.get(id(rec))
        return dict(rec.__dict__) if before is None else dict(before)


_JOURNALS = ()  # weak references to the journals of the snapshots alive (a new tuple at each change of the set)
_JOURNALS_LOCK = threading.Lock()


def open_journal():
    """A journal of the tree records (those a caller holds as long as the journal): each keeps its fields as they are
    now once it first changes. A snapshot so costs nothing a record, not a copy of every record; a journal no longer
    referenced stops being written."""
    global _JOURNALS
    journal = _Journal()
    with _JOURNALS_LOCK:
        _JOURNALS = tuple(r for r in _JOURNALS if r() is not None) + (weakref.ref(journal),)
    return journal


def _get_w(rec):
    w = in_memory(rec._w)
    return w.astype(np.float64) if w.dtype == np.float32 else w


def _set_w(rec, value):
    rec._w = value if isinstance(value, OnDisk) else spilled(_kept_weights(value))


def _kept_ids(value):
    """Ids as a record keeps them: as gaps where that is smaller, else the array (in the file where large enough)."""
    if value is not None and not isinstance(value, (_IdGaps, OnDisk)):
        value = _IdGaps.of(value)
        value = value if isinstance(value, _IdGaps) else spilled(value)
    return value


def _read_ids(kept):
    return kept.ids() if isinstance(kept, _IdGaps) else in_memory(kept)


class _CodedLabels:
    """Labels that are not numbers (texts, objects) as a record keeps them: codes into their distinct labels, packed
    (a :class:`PackedLabels`, in the file where large enough), read back in the labels' own type."""

    __slots__ = ("packed", "dtype")

    @classmethod
    def of(cls, labels):
        """``labels`` coded where they read back the same, each of the same type; else ``labels`` as they are
        (labels that do not sort against each other, or that coding would merge, such as None and NaN)."""
        try:
            packed = PackedLabels(labels)
        except (TypeError, ValueError):
            return labels
        out = cls.__new__(cls)
        out.packed, out.dtype = packed, labels.dtype
        back = out.values()
        if not (np.array_equal(back, labels) and all(type(a) is type(b) for a, b in zip(back, labels))):
            return labels
        return out

    def values(self):
        return self.packed.values().astype(self.dtype, copy=False)


def _kept_labels(value):
    """A leaf's candidate labels as its record keeps them: numbers in the file where large enough, other labels
    coded (:class:`_CodedLabels`) where they take a kilobyte or more."""
    if not isinstance(value, np.ndarray) or value.ndim != 1:
        return value
    if value.dtype.kind in "iuf":
        return spilled(value)
    if value.nbytes < _on_disk.SPILL_FROM_BYTES:
        return value
    return _CodedLabels.of(value)


def _read_labels(kept):
    return kept.values() if isinstance(kept, _CodedLabels) else in_memory(kept)


def _kept_field(name, keep, read, doc):
    """A record field kept in the form ``keep`` gives it (an array, or where it lies in the file) and read back as
    an array by ``read`` (set after the dataclass is made, so its __init__ and fields keep the name)."""
    slot = "_" + name

    def get(rec):
        return read(getattr(rec, slot, None))

    def set_(rec, value):
        setattr(rec, slot, keep(value))

    setattr(TreeNode, name, property(get, set_, doc=doc))


_KEPT_FIELDS = ("ind", "w", "cl_ind", "cl_sens", "cl_y", "sample_ind")  # the fields kept in a form of their own
_kept_field("ind", _kept_ids, _read_ids, "The node's selected row ids (see the module docstring).")
_kept_field("cl_ind", _kept_ids, _read_ids, "A leaf's cleaning candidates, highest sensitivity first.")
_kept_field("cl_sens", spilled, in_memory, "The sensitivities of a leaf's cleaning candidates.")
_kept_field("cl_y", _kept_labels, _read_labels, "The labels of a leaf's cleaning candidates (classification).")
_kept_field("sample_ind", _kept_ids, _read_ids, "The ids of a leaf's validation sample, ascending.")
TreeNode.w = property(_get_w, _set_w, doc="The node's coreset weights as float64 (see the module docstring).")


class _SeqRange(tuple):
    """The first and last sequence value of a leaf's rows (a plain tuple may be one chunk-by key)."""


def _scalar(value):
    """A numpy scalar as Python's own (a date as a pandas timestamp), so ranges compare and save plainly."""
    if isinstance(value, np.datetime64):
        return pd.Timestamp(value)
    return value.item() if isinstance(value, np.generic) else value


def _like(value, example):
    """Convert a text bound to a timestamp when the tree's sequence values are timestamps."""
    try:
        if isinstance(example, (pd.Timestamp, np.datetime64)) and not isinstance(value, pd.Timestamp):
            return pd.Timestamp(value)
    except (ValueError, TypeError):
        pass
    return value
