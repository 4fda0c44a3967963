"""What a leaf keeps of every row it stands for: the row ids, as runs of consecutive ids, and, in a classification
tree, the labels, packed at as few bits a row as the leaf's distinct labels need.

Ids. A leaf stands for every row of its chunk, and the ids of a chunk mostly follow one another (a stream numbers its
rows in order): the ids of a leaf are then one run, or a few once rows are removed. :class:`IdRuns` keeps a sorted set
of distinct ids as the first id of each run and the run's length, so its memory grows with the number of runs, not
with the number of ids. Ids of which none follows another cost one start and a one-byte length each. Every operation
works on the runs, never on the ids they stand for:
- membership: the run that could hold an id is the last one that starts at or before it (a binary search over the
  starts); the id is held when it lies before that run's end;
- position of a held id in the ascending order of all ids: the ids of the runs before its run, plus its distance
  from its run's start;
- removal: a removed id ends its run and starts a new one just after it; the runs' starts (with every removed id
  plus one) and last ids (with every removed id minus one), each sorted, pair up again into runs, of which the empty
  ones go. Runs are computed with their last ids, not their ends, so ids up to the largest int64 never overflow.

Labels. :class:`PackedLabels` keeps the leaf's distinct labels, sorted, and each row's code (its label's position
among them) in b = ceil(log2(number of distinct labels)) bits: one bit a row for two classes, where an array of the
labels would take a byte or eight; the packed codes lie in the process's temporary file of record arrays where they are
large enough (see `_on_disk`), as they grow with the rows. Counting decodes the codes once; a change decodes, changes
and packs anew (changes are rare and touch few leaves).
"""

import numpy as np
import pandas as pd

from veltrane.core._index_sets import ascending_runs
from veltrane.core._labels import _label_codes
from veltrane.core.tree._on_disk import in_memory, spilled

__all__ = ["IdRuns", "PackedLabels", "narrowest_int"]


def _lasts_of(stops):
    """The last ids of runs with these [start, stop) stops: a stop of int64's smallest value stands for 2**63."""
    with np.errstate(over="ignore"):
        return stops - 1  # the smallest value less one wraps round to the largest, the last id of its run


def narrowest_int(values, at_least=np.int8):
    """``values`` (integers) in the narrowest signed integer type, ``at_least`` as wide as the given one, that holds
    them all; other arrays as they are."""
    values = np.asarray(values)
    if values.dtype.kind not in "iu" or not len(values):
        return values
    lo, hi = int(values.min()), int(values.max())
    for dtype in (np.int8, np.int16, np.int32, np.int64):
        if np.dtype(dtype).itemsize < np.dtype(at_least).itemsize:
            continue
        info = np.iinfo(dtype)
        if info.min <= lo and hi <= info.max:
            return values.astype(dtype, copy=False)
    return values  # beyond int64 (uint64 values): kept as given


class IdRuns:
    """A sorted set of distinct int64 ids as runs of consecutive values (see the module docstring).

    ``starts``: the first id of each run, ascending; ``lengths``: the ids in each run (at least one), in the
    narrowest integer type that holds them. Runs never touch: a run ends before the next one starts minus one.
    """

    __slots__ = ("starts", "lengths")

    def __init__(self, starts, lengths):
        self.starts = np.asarray(starts, dtype=np.int64)
        self.lengths = narrowest_int(np.asarray(lengths, dtype=np.int64))

    @classmethod
    def from_ids(cls, ids):
        """The runs of ``ids``: distinct integers, in any order."""
        ids = np.asarray(ids, dtype=np.int64)
        runs = ascending_runs(ids)  # one compiled pass where the ids ascend already, as a chunk's mostly do
        return cls(*(runs if runs is not None else ascending_runs(np.unique(ids))))

    @classmethod
    def from_pairs(cls, pairs):
        """Runs given as [start, stop) pairs (an (n, 2) array or a list of pairs), as :meth:`pairs` gives them."""
        pairs = np.asarray(pairs, dtype=np.int64)
        if pairs.size % 2:
            raise ValueError("runs of row ids must be [start, stop) pairs, found %d numbers" % pairs.size)
        pairs = pairs.reshape(-1, 2)
        starts, lasts = pairs[:, 0], _lasts_of(pairs[:, 1])
        if len(pairs) and (np.any(lasts < starts) or np.any(starts[1:] <= lasts[:-1])):
            raise ValueError("runs of row ids must be non-empty [start, stop) pairs in ascending order")
        return cls._joined(starts, lasts)

    @classmethod
    def _joined(cls, starts, lasts):
        """Runs from ascending, disjoint [start, last] pairs (the last id included, so the largest int64 id ends a run
        without an overflow): empty pairs dropped, pairs that touch joined."""
        keep = lasts >= starts
        starts, lasts = starts[keep], lasts[keep]
        if len(starts) > 1:
            first = np.concatenate([[True], starts[1:] != lasts[:-1] + 1])
            last = np.concatenate([first[1:], [True]])
            starts, lasts = starts[first], lasts[last]
        return cls(starts, lasts - starts + 1)

    def _lasts(self):
        return self.starts + (self.lengths.astype(np.int64) - 1)

    def pairs(self):
        """The runs as an (n, 2) int64 array of [start, stop) pairs; a run that ends at the largest int64 id has the
        stop 2**63, which int64 writes as its smallest value (a stop no other run can have)."""
        with np.errstate(over="ignore"):
            return np.stack([self.starts, self.starts + self.lengths.astype(np.int64)], axis=1)

    def __len__(self):
        return int(self.lengths.sum(dtype=np.int64))

    def ids(self):
        """Every id, ascending, as an int64 array."""
        lengths = self.lengths.astype(np.int64)
        before = np.cumsum(lengths) - lengths
        return np.repeat(self.starts - before, lengths) + np.arange(int(lengths.sum()), dtype=np.int64)

    def __array__(self, dtype=None, copy=None):
        ids = self.ids()
        return ids if dtype is None else ids.astype(dtype, copy=False)

    def _run_of(self, ids):
        """For each id, the run that holds it, or -1."""
        ids = np.asarray(ids, dtype=np.int64)
        run = np.searchsorted(self.starts, ids, side="right") - 1
        inside = run >= 0
        at = np.where(inside, run, 0)
        if len(self.starts):
            inside &= ids <= self._lasts()[at]
        else:
            inside[:] = False
        return np.where(inside, run, -1)

    def holds(self, ids):
        """Which of ``ids`` are in the set (a boolean array the length of ``ids``)."""
        return self._run_of(ids) >= 0

    def positions(self, ids):
        """Positions of ``ids`` (all held) in the ascending order of the set's ids."""
        ids = np.asarray(ids, dtype=np.int64)
        run = self._run_of(ids)
        if np.any(run < 0):
            raise KeyError("ids %s are not in the set" % ids[run < 0][:5].tolist())
        lengths = self.lengths.astype(np.int64)
        before = np.cumsum(lengths) - lengths
        return before[run] + (ids - self.starts[run])

    def without(self, ids):
        """The set without ``ids`` (ids it does not hold are ignored)."""
        ids = np.asarray(ids, dtype=np.int64)
        gone = np.unique(ids[self.holds(ids)])
        if not len(gone):
            return self
        starts, lasts = self.starts, self._lasts()
        # the smallest and the largest int64 id can only begin or end a run: they shorten it (no id beyond them)
        info = np.iinfo(np.int64)
        if gone[0] == info.min:
            starts = starts.copy()
            starts[0] += 1
            gone = gone[1:]
        if len(gone) and gone[-1] == info.max:
            lasts = lasts.copy()
            lasts[-1] -= 1
            gone = gone[:-1]
        return IdRuns._joined(np.sort(np.concatenate([starts, gone + 1])), np.sort(np.concatenate([lasts, gone - 1])))

    def __eq__(self, other):
        if not isinstance(other, IdRuns):
            return NotImplemented
        return np.array_equal(self.starts, other.starts) and np.array_equal(self.lengths, other.lengths)

    __hash__ = None

    def __repr__(self):
        return f"IdRuns({len(self)} ids in {len(self.starts)} runs)"


class PackedLabels:
    """Labels of a leaf's rows, in the order of its ids, packed as codes into its sorted distinct labels (see the
    module docstring). ``classes``: the distinct labels (integers in the narrowest type that holds them); ``bits``:
    bits a code; ``packed``: the codes' bits, low bit first, row after row."""

    __slots__ = ("classes", "bits", "n", "packed")

    def __init__(self, values):
        values = np.asarray(values)
        if values.dtype.kind in "iub" and len(values):  # integer labels: the coreset's counting pass codes them
            classes, codes = _label_codes(values)
        else:
            codes, classes = pd.factorize(values, sort=True, use_na_sentinel=False)
        self._pack(np.asarray(classes, dtype=values.dtype if values.dtype != object else object), codes)

    @classmethod
    def from_codes(cls, classes, codes):
        """The labels ``classes[codes]`` packed from their codes as they stand: ``classes`` the distinct labels that
        some code names, sorted, in the labels' own type (as a coreset keeps them), ``codes`` each row's position
        among them. The same object as ``PackedLabels(classes[codes])``, without coding the labels again."""
        packed = cls.__new__(cls)
        packed._pack(np.asarray(classes), np.asarray(codes))
        return packed

    def _pack(self, classes, codes):
        self.classes = narrowest_int(classes)
        self.n = len(codes)
        self.bits = max(1, int(np.ceil(np.log2(max(len(classes), 1)))))
        if self.bits == 1:  # a code is its one bit
            packed = np.packbits(codes.astype(np.uint8))
        else:
            shifts = np.arange(self.bits, dtype=np.int64)
            packed = np.packbits(((codes.astype(np.int64)[:, None] >> shifts) & 1).astype(np.uint8), axis=None)
        self.packed = spilled(packed)  # a leaf's labels live as long as the tree: on disk where large enough

    def codes(self):
        """Each row's code (position of its label in ``classes``)."""
        bits = np.unpackbits(in_memory(self.packed), count=self.n * self.bits)
        if self.bits == 1:  # a code is its one bit
            return bits.astype(np.int64)
        return bits.reshape(self.n, self.bits).astype(np.int64) @ (np.int64(1) << np.arange(self.bits, dtype=np.int64))

    def kept(self, keep):
        """The labels of the rows ``keep`` (a mask, or positions) alone, packed from their codes: as
        ``PackedLabels(self.values()[keep])``, without coding the labels again."""
        codes = self.codes()[keep]
        present = np.bincount(codes, minlength=len(self.classes)) > 0
        if present.all():
            return PackedLabels.from_codes(self.classes, codes)
        return PackedLabels.from_codes(self.classes[present], (np.cumsum(present) - 1)[codes])

    def values(self):
        """Each row's label, as an array of the labels' own type."""
        return self.classes[self.codes()]

    def __array__(self, dtype=None, copy=None):
        values = self.values()
        return values if dtype is None else values.astype(dtype, copy=False)

    def __len__(self):
        return self.n

    def counts(self):
        """(labels, rows of each) of the labels that some row has, labels ascending."""
        counts = np.bincount(self.codes(), minlength=len(self.classes))
        present = counts > 0
        return self.classes[present], counts[present]

    def __repr__(self):
        return f"PackedLabels({self.n} rows, {len(self.classes)} labels, {self.bits} bit(s) a row)"
