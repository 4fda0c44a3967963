"""The in-memory record of one tree node (`TreeNode`) and the plain values it is saved as: row counts (an int, or a
dict per class label), sequence ranges and the JSON-safe form of its fields.

Costs: a record holds its selected ids and weights (coreset size), a leaf also its members as runs of ids (see
`_members`): memory grows with the number of nodes and the coreset size, never with the rows.
"""

from dataclasses import dataclass, field
from typing import Any, List, Optional

import numpy as np
import pandas as pd

from veltrane.core.tree._members import IdRuns, PackedLabels, narrowest_int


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

    ``ind``/``w``: selected row ids (a parent's in int32 while they fit) and their coreset weights.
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

    def stored_ids(self):
        """Ids of the rows the data manager keeps for this node."""
        parts = [self.ind]
        for extra in (self.cl_ind, self.sample_ind):
            if extra is not None and len(extra):
                parts.append(extra)
        return np.unique(np.concatenate(parts)) if len(parts) > 1 else self.ind

    _ARRAYS = ("ind", "w", "cl_ind", "cl_sens", "cl_y", "sample_ind", "member_y")

    def to_dict(self, arrays=None):
        """The node's fields; with ``arrays`` (a function of one array), each array field is what it returns."""
        out = {}
        for name in self.__dataclass_fields__:
            if name == "model":
                continue
            out[name] = getattr(self, name)
        if self.members is not None:  # saved as [start, stop) pairs
            out["members"] = {"runs": self.members.pairs().tolist() if arrays is None
                              else arrays(self.members.pairs().reshape(-1))}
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
        state["ind"] = np.asarray(state.get("ind", []), dtype=np.int64) if state.get("ind") is not None else np.empty(0, np.int64)
        if state.get("children"):  # a parent holds its ids as it did when built
            state["ind"] = narrowest_int(state["ind"], at_least=np.int32)
        state["w"] = np.asarray(state.get("w", []), dtype=np.float64) if state.get("w") is not None else np.empty(0)
        if state.get("members") is not None:
            state["members"] = IdRuns.from_pairs(state["members"]["runs"])
        if state.get("member_y") is not None:
            state["member_y"] = PackedLabels(state["member_y"])
        for name in ("seq_from", "seq_to"):
            if isinstance(state.get(name), dict) and "timestamp" in state[name]:
                state[name] = pd.Timestamp(state[name]["timestamp"])
        return cls(**{k: v for k, v in state.items() if k in cls.__dataclass_fields__})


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
