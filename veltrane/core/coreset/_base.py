"""Base class of every coreset: keeps per-row sensitivities, samples a weighted subset, serialises.

Subclass contract
-----------------
A coreset class derives from :class:`CoresetBase` and supplies per-row sensitivities; the base does
everything else (sampling, build, rebuild, cleaning samples, dictionary form).

Class attributes a subclass sets
    ``_coreset_type``            "classification", "regression", "unsupervised" or "analytics".
    ``_possible_sensitivities``  list of algorithm names (first = default); base default ``[]``.
    ``_possible_estimators``     algorithms that support estimation; base default ``[]``.
    ``_possible_unions``         algorithms that support ``union``; base default ``[]``.
    ``_calibrate_total``         True: ``sum_to_previous`` calibrates the drawn weights to the total weight and to
                                 the total of the scores (:func:`calibrated_weights`); base default False
                                 (rescaled to the total weight).

Construction
    Call ``super().__init__(random_state=random_state)`` first (``CoresetNMF`` passes
    ``(coreset_size, replace)`` by position instead).  The base sets:
    ``random_state`` (a numpy ``Generator``: an int seeds a new one, None gives an unseeded one, a
    ``Generator`` is kept as is; hand it to sensitivity functions that draw), ``replace``,
    ``sensitivities`` (None), ``w`` (None: unit weights), ``n_samples`` (0), ``sample_kwargs``
    (``{"coreset_size": coreset_size}``), ``sample_info_`` (``{}``), ``classes_`` and ``y_encoded``
    (None), ``estimation_params_`` and ``_estimation_algorithm_used`` (None), ``idxs`` and
    ``weights`` (None: the last ``build`` result).  It never sets ``enable_estimation``,
    ``is_classification``, ``_algorithm``, ``sensitivity_kwargs`` or ``safe_mode``: set them after the
    base constructor (``_set_algorithm`` checks and sets the algorithm and the keywords of the sensitivity
    calls).  The base reads them with ``getattr`` defaults (False / None).

Attributes the base reads
    ``_algorithm`` (through the read-only ``algorithm`` property), ``enable_estimation`` (by truth,
    in ``_check_estimation_requirements``), ``estimation_params_``, ``sensitivities``,
    ``is_classification`` (a true value, or ``_coreset_type == "classification"``, makes the coreset a
    classification coreset: its labels are kept encoded as ``classes_``/``y_encoded`` and sampling is
    per class by default), ``y`` (the labels that per-class sampling uses: the base property decodes
    ``y_encoded``; a subclass may override it, as ``CoresetDTR`` does with its derived labels).

Methods a subclass overrides
    ``sensitivity(X, y=None, w=None)`` -> one non-negative finite float per row (1-D array).  The
    base's ``compute_sensitivities(X, y=None, w=None)`` calls it with ``y`` and ``w`` by keyword
    (none for zero rows) and returns the coreset.
    A subclass may override ``compute_sensitivities`` with any signature that names ``y`` and ``w``:
    it only has to store ``self.sensitivities`` (one value per row).  The base wraps every such
    override, so the row weights ``w`` and the labels ``y`` of the call are kept beside the
    sensitivities automatically (``n_samples``, ``w``, ``classes_``, ``y_encoded``).
    Optionally ``union(coresets)`` (base raises ``NotImplementedError``), ``sample`` (call
    ``super().sample(...)`` by keyword), ``to_dict`` (extend ``super().to_dict(...)``),
    ``set_state`` (call ``super().set_state(state)`` first: subclass keys that are attributes
    set in ``__init__`` are restored too; lists come back as lists, convert your own).
    ``w_dot_X(X, y=None, w=None)`` is also a method: it returns the row-weighted matrix only.

Sampling (:meth:`CoresetBase.sample`)
    Sensitivity sampling without replacement: ``m = coreset_size`` distinct rows, row ``i`` in with
    probability ``pi_i = min(1, c * s_i)``, ``c`` chosen so that the ``pi`` add up to ``m`` (a zero sensitivity
    counts as the double epsilon; NaN, infinite or negative sensitivities are refused with ``ValueError``).
    Rows whose ``pi`` reaches 1 are taken whole with their own weight ``w_i``; the others are drawn by ordered pivotal
    sampling (exactly ``m`` rows, each with its ``pi``, spread along the rows) and weigh ``w_i / pi_i``, so the weighted
    sum of any per-row quantity is unbiased.  With ``keep_duplicates`` (or ``replace``) the sample is ``m`` independent
    draws with probabilities ``p`` proportional to the sensitivities instead, a draw weighing ``w_i / (m * p_i)``,
    repeated rows kept as separate entries.  Result:
    ``(positions, weights)``, int64 and float64 arrays; positions ascending with ``order="sort"``.
    A ``coreset_size`` at or above the number of rows returns every row with its own weight.

Dictionary form
    ``to_dict`` returns plain data (lists when ``to_list``), JSON-safe; ``set_state`` restores it
    (lists back to numpy arrays, class-label keys back to their label types) and refuses keys that
    are dunders, name a method or property, or are not state of this instance.
"""

import copy
import functools
import inspect
import math
import numbers
import sys

import numpy as np
from scipy import sparse

from veltrane.core import _arguments, _factorize, _index_sets, _sampling
from veltrane.core._labels import _label_codes
from veltrane.core.coreset._docblocks import fill_doc
from veltrane.core.coreset.common import _NON_FINITE, all_finite, group_by_code, is_int
from veltrane.core.coreset.common import w_dot_X as _w_dot_X
from veltrane.core.helpers import label_key_map

__all__ = ["CoresetBase"]

# Per-row arrays of the base state and the keys that hold arrays after a restore.
_ARRAY_KEYS = ("sensitivities", "w", "y_encoded", "classes_", "idxs", "weights")
_BASE_STATE = _ARRAY_KEYS + (
    "n_samples",
    "sample_kwargs",
    "sample_info_",
    "estimation_params_",
    "_estimation_algorithm_used",
)
_IMPORTANT = ("estimation_params_", "_estimation_algorithm_used", "idxs", "weights")
_ORDERS = ("sort", None)
_SENSITIVITY_MUST_BE_IN = "Sensitivity must be in "
_ACCEPTED = "a numpy array, a scipy sparse matrix, a pandas DataFrame or Series, or a list of rows"


def as_input(value, name="X"):
    """``value`` as the coreset classes take it: a numpy array or a SciPy sparse matrix (None stays None).

    A pandas DataFrame or Series, a list or tuple, or anything numpy can view as an array (``__array__``) is
    converted with ``np.asarray``, as scikit-learn estimators do; anything else raises ``TypeError`` naming the
    accepted forms.
    """
    if value is None or isinstance(value, np.ndarray) or sparse.issparse(value):
        return value
    if hasattr(value, "to_numpy"):  # pandas: no object round trip through __array__ for extension dtypes
        return value.to_numpy()
    if isinstance(value, (list, tuple)) or hasattr(value, "__array__"):
        return np.asarray(value)
    raise TypeError(f"{name} must be {_ACCEPTED}, found {type(value).__name__}")


def check_finite_rows(X):
    """Raise ``ValueError`` "array must not contain infs or NaNs" when a floating ``X`` holds NaN or infinity."""
    data = X.data if sparse.issparse(X) else X
    if isinstance(data, np.ndarray) and not all_finite(data):
        raise ValueError(_NON_FINITE)


_DET_WEIGHTS = ("keep", "auto")


def _plain(value):
    """A JSON-safe copy of nested state: arrays to lists, numpy scalars (bools too) to Python values.

    Unlike ``_cells._to_python_obj`` it never changes its argument and also converts numpy bools,
    which JSON cannot write as keys.
    """
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def _restore(value, key_map):
    """Lists back to arrays and text keys back to labels, inside nested state."""
    if isinstance(value, dict):
        return {key_map.get(k, k) if isinstance(k, str) else k: _restore(v, key_map) for k, v in value.items()}
    if isinstance(value, list):
        try:
            arr = np.asarray(value)
        except ValueError:  # ragged
            return [_restore(v, key_map) for v in value]
        return arr if arr.dtype != object else [_restore(v, key_map) for v in value]
    return value


def with_uniform_share(s, w, share):
    """The sampling scores ``(1 - share) * s / sum(s) + share * w / sum(w)`` of rows with sensitivities ``s`` and
    weights ``w``: a ``share`` of the draws goes to the rows as a uniform sample of the data would spread it (by
    the weight each row stands for), so no row's inclusion probability falls below ``share * m * w / sum(w)`` for
    ``m`` rows drawn, and no drawn row weighs more than ``sum(w) / (share * m)``. When the weights add up to
    nothing the uniform part goes by row count; sensitivities that are all 0 leave the uniform part alone. ``w``
    None stands for unit weights (the same scores, without an array of ones)."""
    s = np.asarray(s, dtype=np.float64)
    if share <= 0:
        return s
    if w is None:  # w / sum(w) is 1 / n for every row: one compiled pass
        return _sampling.unit_uniform_share(s, share)
    # the same quotients, products and sums as the formula, in one compiled pass
    return _sampling.weighted_uniform_share(s, w, share)


def split_budget(budget, share, cap):
    """``budget`` rows split into whole counts in proportion to ``share``, none above its ``cap``.

    A part whose proportional count reaches its cap gets the cap, and what remains of the budget is split again
    among the others, until no part exceeds its cap (each round caps at least one part, so at most ``len(share)``
    rounds); the counts left are rounded down and the units still missing go to the largest remainders. The
    counts add up to ``min(budget, sum(cap))``. Shares that add up to nothing split evenly.
    """
    share = np.asarray(share, dtype=np.float64)
    cap = np.asarray(cap, dtype=np.int64)
    out = np.zeros(share.size, dtype=np.int64)
    open_ = cap > 0
    left = min(int(budget), int(cap.sum()))
    while open_.any() and left > 0:
        idx = np.flatnonzero(open_)
        part = share[idx]
        part = part / part.sum() if part.sum() > 0 else np.full(idx.size, 1.0 / idx.size)
        raw = left * part
        full = raw >= cap[idx]
        if not full.any():
            base = np.floor(raw).astype(np.int64)
            base[np.argsort(-(raw - base), kind="stable")[: left - base.sum()]] += 1
            out[idx] = base
            break
        out[idx[full]] = cap[idx[full]]
        left -= int(cap[idx[full]].sum())
        open_[idx[full]] = False
    return out


def calibrated_weights(dw, pi, a, total, a_total):
    """The weights ``dw = w / pi`` of rows drawn with inclusion probabilities ``pi < 1``, adjusted so that they add
    up to ``total`` (the weight of the rows they stand for) and ``sum(dw * a)`` is ``a_total`` (the same rows'
    ``sum(w * a)``, known too, for a per-row value ``a``); None when no such adjustment meets both totals with every
    weight positive (the caller then rescales to the total weight).

    The least change of the weights in the chi-square distance with row factors ``q = (1 - pi) / pi`` (a
    calibration, i.e. a regression estimator): ``dw' = dw * (1 + q * (l0 + l1 * a))``. Rows drawn with a large
    ``pi`` change little. When ``a`` follows what the weighted rows add up to (a row's sensitivity per unit of
    weight follows its share of a cost), the estimate of that sum stops taking the relative error of the row
    count, which a plain rescaling by ``total / sum(dw)`` spreads over every row, the costly ones too."""
    dw = np.asarray(dw, dtype=np.float64)
    # the elementwise steps run in compiled passes: on workers drawing side by side, each numpy call would let go of
    # the interpreter lock and wait to take it back
    q, x, xq = _sampling.calibration_terms(dw, pi, a)  # (1 - pi) / pi, the rows [1, a], x * (dw * q)
    gap = np.array([total, a_total]) - x @ dw
    lam = np.linalg.lstsq(xq @ x.T, gap, rcond=None)[0]
    out, positive = _sampling.calibration_factor(q, lam @ x, dw)  # dw * (1 + q * (lam @ x))
    if not positive:
        return None
    # too few rows, or values of a that cannot tell the two totals apart: no weights reach both
    got_total, got_a = (x @ out).tolist()
    if not (_close(got_total, total) and _close(got_a, a_total)):
        return None
    return out


def _close(got, want, rtol=1e-8):
    """``np.isclose(got, want, rtol=rtol, atol=0)`` of two floats, without numpy's calls around two numbers."""
    return got == want or (abs(got - want) <= rtol * abs(want) and math.isfinite(got - want))


class _ClassSplit:
    """The available rows grouped by class code with one stable sort: ``rows(j)`` are the positions of class ``j``
    in ascending order, ``counts[j]`` their number."""

    def __init__(self, codes, n_classes, available=None, counts=None):
        if available is None:  # every row (``counts``: their number in every class, where known)
            try:
                self.order, self.bounds = group_by_code(codes, n_classes, counts)
            except ValueError:
                if counts is None:
                    raise
                self.order, self.bounds = group_by_code(codes, n_classes)  # codes changed since they were counted
        else:
            pos = np.flatnonzero(available)
            order, self.bounds = group_by_code(codes[pos], n_classes)
            self.order = pos[order]
        self.counts = np.diff(self.bounds)

    def rows(self, j):
        return self.order[self.bounds[j] : self.bounds[j + 1]]


class CoresetBase:
    """Keeps sensitivities and draws a weighted sample from them (see the module docstring).

    Parameters
    ----------
    coreset_size : int, optional
        The size a sample takes when none is given.
    replace : bool, default=False
        Whether a sample draws with replacement and keeps repeated draws as separate entries.
    random_state : int or numpy.random.Generator, optional
        The random source of the sensitivities that draw and of the samples; an int seeds a new generator.
    """

    _coreset_type = None
    _possible_sensitivities = []
    _possible_estimators = []
    _possible_unions = []
    # Algorithm name -> name of its sensitivity function in the module of the class that sets the table (looked
    # up on each call, so the module's current binding serves); resolved by ``_sensitivity_function``.
    _sensitivity_functions = {}
    # Algorithms the table serves beyond ``_possible_sensitivities`` (names a constructor refuses but a stored
    # ``_algorithm`` may still hold).
    _other_sensitivities = ()
    # Rows with NaN or infinity are refused at the entry unless a subclass sets this.
    _allow_non_finite = False
    # An array its caller has already found free of NaN and infinity (the leaf layer's pre-processing reads every
    # cell of a leaf): the entry does not read that very object again. Any other array is checked.
    _finite_rows = None
    # An array whose largest cell size a caller asks for (the leaf layer bounds a leaf's cells): a scoring pass that
    # reads every cell of that very object finds it as it goes, into ``_largest_cell`` (see ``_largest_out``).
    _range_rows = None
    # Share of the draws spread as a uniform sample would spread them (see ``with_uniform_share``): it bounds
    # every drawn row's weight by sum(w) / (share * m), which the sensitivities alone do not where they are
    # heavy-tailed or in mixed units (the LG and LR lines of bench/quality.py; bench/NOTES.md).
    _uniform_share = 0.1
    # Per-class sampling splits the size among the classes in proportion to (class weight) ** power; a class
    # whose part reaches its number of rows is taken whole and the rest of the size goes to the other classes.
    # 1 spreads the rows as a uniform sample of the data would; below 1 a rare class gets more of them.
    _class_share_power = 1.0
    # With ``sum_to_previous``, the drawn weights are calibrated to the total weight and to the known total of the
    # scores (``calibrated_weights``) instead of rescaled to the total weight alone; see the k-means coreset.
    _calibrate_total = False
    # Algorithms that take dense rows only (True: all of them); a sparse matrix is then refused at the entry.
    _dense_only = ()

    def __init__(self, coreset_size=None, replace=False, *, random_state=None):
        if isinstance(random_state, np.random.Generator):
            self.random_state = random_state
        elif random_state is None or isinstance(random_state, int):
            self._seed = random_state  # the generator is made when first read (see `__getattr__`)
        else:
            _arguments.check_random_state(random_state)  # refused as the generator's maker refuses it
        self.replace = replace
        self.sensitivities = None
        self.w = None
        self.classes_ = None
        self.y_encoded = None
        self.n_samples = 0
        self.sample_kwargs = {"coreset_size": coreset_size}
        self.sample_info_ = {}
        self.estimation_params_ = None
        self._estimation_algorithm_used = None
        self.idxs = None
        self.weights = None

    def __getattr__(self, name):
        # The coreset's generator (``random_state``) is made from the seed given when first read: a tree's node,
        # drawn with a generator of its own, never makes one. Given a generator, or once made, it is an attribute.
        if name != "random_state":
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        rng = self.random_state = _arguments.check_random_state(vars(self).get("_seed"))
        return rng

    def _largest_out(self, X):
        """Where a scoring pass over every cell of ``X`` writes the largest size of a cell (NaN cells passed
        over): a one-value array, NaN until written, kept as ``_largest_cell`` for the caller that asked by setting
        ``_range_rows`` to this very ``X``; None for any other array."""
        if X is None or X is not self._range_rows:
            return None
        self._largest_cell = np.full(1, np.nan)
        return self._largest_cell

    # ------------------------------------------------------------------ identity
    @property
    def algorithm(self):
        """The sensitivity algorithm the subclass stored in ``_algorithm`` (None before it stores one)."""
        return getattr(self, "_algorithm", None)

    def _check_algorithm(self, algorithm):
        """Refuse an algorithm outside ``_possible_sensitivities`` ("Sensitivity must be in " and the list)."""
        if algorithm not in self._possible_sensitivities:
            raise ValueError(_SENSITIVITY_MUST_BE_IN + str(self._possible_sensitivities))

    def _set_algorithm(self, algorithm, sensitivity_kwargs):
        """Keep ``algorithm``, refused as ``_check_algorithm`` refuses it, and the keywords of the sensitivity calls."""
        self._check_algorithm(algorithm)
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs

    def _sensitivity_function(self):
        """The sensitivity function of the current algorithm (see ``_sensitivity_functions``); any other name raises
        ``ValueError`` "Sensitivity must be in " and the list of ``_possible_sensitivities``."""
        algorithm = self.algorithm
        known = isinstance(algorithm, str) and (
            algorithm in self._possible_sensitivities or algorithm in self._other_sensitivities
        )
        name = self._sensitivity_functions.get(algorithm) if known else None
        if name is None:
            raise ValueError(_SENSITIVITY_MUST_BE_IN + str(self._possible_sensitivities))
        owner = next(k for k in type(self).__mro__ if "_sensitivity_functions" in vars(k))
        return getattr(sys.modules[owner.__module__], name)

    def _takes_dense_only(self):
        return self._dense_only is True or self.algorithm in self._dense_only

    def accepted_form(self, X):
        """Give ``X`` in the form the current algorithm takes.

        A sparse matrix becomes dense for an algorithm that takes dense rows only (a caller that hands such a
        matrix keeps it narrow, as the capped one-hot encoding of the leaf layer does); anything else comes back
        unchanged.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)
            The rows to hand to the algorithm.

        Returns
        -------
        array-like or sparse matrix
            ``X``, made dense where the algorithm needs it.
        """
        if sparse.issparse(X) and self._takes_dense_only():
            return X.toarray()
        return X

    def _entry(self, X, y=None, w=None):
        """The arrays of one ``compute_sensitivities`` call, converted (:func:`as_input`) and checked."""
        X, y, w = as_input(X, "X"), as_input(y, "y"), as_input(w, "w")
        if self._takes_dense_only() and sparse.issparse(X):
            raise TypeError(
                f"{type(self).__name__} ({self.algorithm}) takes dense rows only, found a sparse matrix: "
                "convert it with .toarray()"
            )
        if X is not None and not self._allow_non_finite and X is not self._finite_rows:
            check_finite_rows(X)
        return X, y, w

    def _is_classification(self):
        return bool(getattr(self, "is_classification", False)) or self._coreset_type == "classification"

    @property
    def y(self):
        """Class labels of the rows the sensitivities cover (classification coresets), else None."""
        if self.y_encoded is not None and self.classes_ is not None:
            return self._decode_classes(self.y_encoded)
        return None

    def _decode_classes(self, encoded):
        """Class labels of the codes ``encoded`` (positions into ``classes_``)."""
        if self.classes_ is None:
            raise ValueError("No classes are known: compute sensitivities with labels first")
        return np.asarray(self.classes_)[np.asarray(encoded, dtype=np.intp)]

    # ------------------------------------------------------------ sensitivities
    @fill_doc
    def sensitivity(self, X, y=None, w=None):
        """Compute one sensitivity per row of ``X``; each coreset class implements it.

        Parameters
        ----------
        {any_rows}

        {sensitivities}

        Raises
        ------
        NotImplementedError
            On this base, which has no sensitivity of its own.
        """
        raise NotImplementedError(f"{type(self).__name__} does not define sensitivity")

    @fill_doc
    def compute_sensitivities(self, X, y=None, w=None):
        """Compute and keep the sensitivities of the rows of ``X`` (empty for no rows).

        The weights and, for a classification coreset, the labels of the rows are kept beside them.

        Parameters
        ----------
        {any_rows}

        Returns
        -------
        CoresetBase
            The coreset.
        """
        X, y, w = self._entry(X, y, w)
        if X.shape[0] > 0:
            self.sensitivities = self.sensitivity(X, y=y, w=w)
        else:
            self.sensitivities = np.empty(0, dtype=np.float64)
        self._keep_rows(y, w)
        return self

    def __init_subclass__(cls, **kwargs):
        """A subclass's own ``compute_sensitivities`` stores only ``sensitivities``: wrap it so that the
        weights and labels of the same rows are kept beside them, as the base's own method does."""
        super().__init_subclass__(**kwargs)
        func = cls.__dict__.get("compute_sensitivities")
        if func is None or getattr(func, "_keeps_rows", False):
            return
        signature = inspect.signature(func)

        @functools.wraps(func)
        def compute_sensitivities(self, *args, **kw):
            try:
                bound = signature.bind(self, *args, **kw)
            except TypeError:  # a signature that does not describe the call: keep what was named
                result = func(self, *args, **kw)
                self._keep_rows(kw.get("y"), kw.get("w"))
                return result
            named = bound.arguments
            X, y, w = self._entry(named.get("X"), named.get("y"), named.get("w"))
            for key, value in (("X", X), ("y", y), ("w", w)):
                if key in named:
                    named[key] = value
            result = func(*bound.args, **bound.kwargs)
            self._keep_rows(y, w)
            return result

        compute_sensitivities._keeps_rows = True
        cls.compute_sensitivities = compute_sensitivities

    def _keep_rows(self, y=None, w=None):
        """Keep the weights (and, for classification coresets, the encoded labels) of the rows whose
        ``sensitivities`` were just stored.

        A sensitivity that has coded the labels of these rows (``_label_codes``) may leave them in
        ``_coded_labels`` as ``(y, classes, codes)``: when ``y`` is that very object they are kept as they are
        instead of being coded again. The note is read once and dropped either way."""
        coded = vars(self).pop("_coded_labels", None)
        vars(self).pop("_counted_codes", None)
        if self.sensitivities is None:
            return
        s = np.asarray(self.sensitivities, dtype=np.float64).ravel()
        n = s.shape[0]
        self.sensitivities = s
        self.n_samples = n
        self.w = None if w is None else np.broadcast_to(np.asarray(w, dtype=np.float64).ravel(), (n,)).copy()
        if not self._is_classification():
            return
        self.classes_ = self.y_encoded = None
        if y is not None:
            labels = y
            y = np.asarray(y)
            if y.ndim > 1 and y.shape[1:] == (1,) * (y.ndim - 1):
                y = y.ravel()
            if y.shape[0] != n:
                raise ValueError(f"y has {y.shape[0]} labels for {n} sensitivities")
            if coded is not None and coded[0] is labels:  # these very labels, coded by the sensitivity
                classes, codes = coded[1], coded[2]
            elif y.dtype.kind in "iubf":
                # integers over a short range by one counting pass, other numbers through a hash table (both faster
                # than numpy's sort, with the same classes and codes; see bench/NOTES.md, Figures behind comments)
                classes, codes = _label_codes(y)
            else:
                classes, codes = np.unique(y, return_inverse=True)
            self.classes_, self.y_encoded = classes, codes.ravel()
            if coded is not None and coded[0] is labels and len(coded) > 3:  # coded and counted by the sensitivity
                self._counted_codes = (self.y_encoded, coded[3])

    def _check_estimation_requirements(self):
        """Raise ``ValueError`` unless this coreset can estimate sensitivities of new rows."""
        if not getattr(self, "enable_estimation", False):
            raise ValueError("Estimation is not enabled: create the coreset with enable_estimation=True")
        if self.estimation_params_ is None:
            raise ValueError("No estimation data: compute sensitivities before estimating")

    def union(self, coresets):
        """Merge the estimation data of ``coresets`` into this coreset; not offered by this coreset.

        Parameters
        ----------
        coresets : list
            The coresets whose estimation data would be merged.

        Raises
        ------
        NotImplementedError
            Always, unless a coreset class offers it.
        """
        raise NotImplementedError(f"union is not supported by {type(self).__name__}")

    @fill_doc
    def w_dot_X(self, X, y=None, w=None):
        """Weigh the rows of ``X`` by ``w``.

        Parameters
        ----------
        {X}
        {y_unused}
        {w}

        Returns
        -------
        array-like of shape (n_samples, n_features)
            The row-weighted matrix (``y`` is neither weighted nor returned).
        """
        return _w_dot_X(X, w=w)

    # ------------------------------------------------------------------ sampling
    @fill_doc
    def sample(
        self,
        X=None,
        y=None,
        w=None,
        *,
        coreset_size=None,
        deterministic_size=None,
        keep_duplicates=False,
        sum_to_previous=False,
        det_weights_behaviour="keep",
        order="sort",
        as_classification=None,
        class_size=None,
        minimum_size=None,
        sample_all=None,
        fair="training",
        random_state=None,
        replace=None,
        idxs_removed=None,
    ):
        """Draw the coreset: the positions and weights of the selected rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), optional
            Rows whose sensitivities are computed first; None samples the sensitivities kept.
        {y_any}
        {w}
        coreset_size : int, optional
            The number of distinct rows (of draws with ``keep_duplicates``); None takes the constructor's.
        deterministic_size : float or int, optional
            Share in [0, 1] (float) or count (int) of the size taken as the highest-sensitivity rows, each with
            its own weight; the rest is sampled.
        keep_duplicates : bool, default=False
            Whether to draw with replacement and keep repeated draws as separate entries.
        sum_to_previous : bool, default=False
            Whether to rescale the sampled weights so that they sum to the total weight of the rows (a class that
            sets ``_calibrate_total`` calibrates them instead, see :func:`calibrated_weights`).
        det_weights_behaviour : {"keep", "auto"}, default="keep"
            How the rows taken by ``deterministic_size`` are weighed.
        order : {"sort", None}, default="sort"
            "sort" gives the positions ascending; None keeps the deterministic rows first, then the draws.
        as_classification : bool, optional
            Whether to sample each class of the labels on its own; None: when this is a classification coreset.
            Class sizes are proportional to the classes' weight (to the power ``_class_share_power``); a class too
            small for its part is taken whole and its rest goes to the others.
        class_size : dict, optional
            The size of a class, by label, in place of its share.
        minimum_size : int, dict or str, optional
            The least size of every class (an int), of a class by label (a dict), or one row per class ("auto").
        sample_all : list, optional
            Labels of the classes taken whole.
        fair : str, default="training"
            Accepted for the callers' signature; sampling is always unbiased.
        random_state : int or numpy.random.Generator, optional
            The random source of this sample instead of the coreset's generator.
        replace : bool, optional
            Same as ``keep_duplicates``; None takes the constructor's.
        idxs_removed : array-like, optional
            Positions that must not be selected.

        {sample_result}

        Raises
        ------
        ValueError
            Without sensitivities, or for a sampling option out of its range.
        TypeError
            For a ``coreset_size`` that is no non-negative int.
        """
        if X is not None:
            self.compute_sensitivities(X, y=y, w=w)
        if self.sensitivities is None:
            raise ValueError("No sensitivities: call compute_sensitivities or build first")
        if coreset_size is None:
            coreset_size = self.sample_kwargs.get("coreset_size")
        if not is_int(coreset_size, positive=False) or coreset_size < 0:
            raise TypeError(f"`coreset_size` must be a non-negative int, found {type(coreset_size)}")
        if order not in _ORDERS:
            raise ValueError(f"`order` must be 'sort' or None, found {order!r}")
        if det_weights_behaviour not in _DET_WEIGHTS:
            raise ValueError(
                f"`det_weights_behaviour` must be one of {list(_DET_WEIGHTS)}, found {det_weights_behaviour!r}"
            )
        if deterministic_size is not None and not (
            (is_int(deterministic_size, positive=False) and deterministic_size >= 0)
            or (isinstance(deterministic_size, numbers.Real) and 0.0 <= deterministic_size <= 1.0)
        ):
            raise ValueError(f"`deterministic_size` must be a share in [0, 1] or a count, found {deterministic_size!r}")
        s = np.asarray(self.sensitivities, dtype=np.float64).ravel()
        if s.size and not _sampling.finite_nonnegative(s):
            raise ValueError("sensitivities must be finite and non-negative")
        rng = self.random_state if random_state is None else _arguments.check_random_state(random_state)
        keep_duplicates = bool(keep_duplicates or (self.replace if replace is None else replace))
        if as_classification is None:
            as_classification = self._is_classification()

        n = s.shape[0]
        w = None if self.w is None else np.asarray(self.w, dtype=np.float64)  # None: unit weights, read as such
        if w is not None and w.shape != (n,):
            raise ValueError(f"w has {w.shape[0]} weights for {n} sensitivities")
        available = None  # every row
        if idxs_removed is not None:
            available = np.ones(n, dtype=bool)
            available[np.asarray(idxs_removed, dtype=np.intp)] = False
        draw = dict(
            s=s,
            w=w,
            rng=rng,
            deterministic_size=deterministic_size,
            keep_duplicates=keep_duplicates,
            sum_to_previous=sum_to_previous,
            uniform_share=self._uniform_share,
            calibrate=self._calibrate_total,
            unit_weights=self.w is None,
        )
        info = {"size": coreset_size}
        # distinct rows without a deterministic part: every class drawn in one compiled call
        one_call = deterministic_size is None and not keep_duplicates
        ascending = False  # whether the rows drawn come in ascending order already
        weighing = ("calibration" if self._calibrate_total else "rescale") if sum_to_previous else None
        if as_classification:
            classes, codes = self.class_codes()
            if classes is None:
                raise ValueError("Sampling per class needs labels: compute the sensitivities with y")
            if codes.shape[0] != n:
                raise ValueError(f"y has {codes.shape[0]} labels for {n} sensitivities")
            split = _ClassSplit(
                codes, len(classes), available, None if available is not None else self._kept_class_counts()
            )
            sizes = self._class_sizes(
                classes,
                split,
                self._class_mass(s, w),
                coreset_size,
                class_size,
                minimum_size,
                sample_all,
                power=self._class_share_power,
            )
            if one_call:  # a class absent draws nothing, a class taken whole is drawn at size -1
                per_class = np.zeros(len(classes), dtype=np.int64)
                for j, m in sizes.items():
                    per_class[j] = -1 if m is None else m
                parts = [
                    _sampling.draw_groups(
                        s, w, split.order, split.bounds, per_class, self._uniform_share, rng, weighing
                    )
                ]
            else:
                parts = [self._draw(split.rows(j), m, **draw) for j, m in sizes.items()]
            info["class_size"] = {_plain(classes[j]): m for j, m in sizes.items()}
        elif one_call:  # one group: its rows come ascending
            drawn = None if idxs_removed is not None else self._drawn_together(s, w, coreset_size, rng, sum_to_previous)
            if drawn is None:
                rows = None if idxs_removed is None else np.flatnonzero(available)
                bounds = None if rows is None else np.array([0, rows.size])
                drawn = _sampling.draw_groups(s, w, rows, bounds, [coreset_size], self._uniform_share, rng, weighing)
            parts = [drawn]
            ascending = True
        else:
            rows = np.arange(n) if idxs_removed is None else np.flatnonzero(available)
            parts = [self._draw(rows, coreset_size, **draw)]
        if len(parts) == 1:
            idxs, weights = parts[0][0], parts[0][1]
        else:
            idxs = np.concatenate([p[0] for p in parts]) if parts else np.empty(0, np.int64)
            weights = np.concatenate([p[1] for p in parts]) if parts else np.empty(0)
        if order == "sort" and not ascending:
            idxs, weights = _index_sets.sorted_by_key(idxs, weights)
        self.sample_kwargs = {
            "coreset_size": coreset_size,
            "deterministic_size": deterministic_size,
            "keep_duplicates": keep_duplicates,
            "sum_to_previous": sum_to_previous,
            "det_weights_behaviour": det_weights_behaviour,
            "order": order,
            "as_classification": bool(as_classification),
            "class_size": class_size,
            "minimum_size": minimum_size,
            "sample_all": sample_all,
            "fair": fair,
        }
        self.sample_info_ = info
        return idxs.astype(np.int64, copy=False), weights.astype(np.float64, copy=False)

    def _drawn_together(self, s, w, size, rng, sum_to_previous):
        """A family's own plain draw of ``size`` distinct rows of every row (scores ``s``, weights ``w``, None: unit
        weights) as (rows ascending, weights), where it draws some rows together; None (this default): the rows are
        drawn one by one."""
        return None

    @staticmethod
    def _draw(
        pos,
        m,
        *,
        s,
        w,
        rng,
        deterministic_size,
        keep_duplicates,
        sum_to_previous,
        uniform_share,
        calibrate=False,
        unit_weights=False,
    ):
        """Sensitivity sampling of ``m`` rows among the rows at positions ``pos``.

        The rows are drawn by their sensitivities with a uniform share mixed in (:func:`with_uniform_share`
        over the rows at ``pos``, after the rows taken by ``deterministic_size``): ``s`` below stands for those
        scores.

        Without ``keep_duplicates``: ``m`` distinct rows, each row in with probability ``pi = min(1, c * s)``
        (:func:`~veltrane.core._sampling.inclusion_probabilities`) and weight ``w / pi``, drawn by one compiled
        pass (:func:`~veltrane.core._sampling.draw_distinct`). With ``keep_duplicates``: ``m`` independent draws
        with probabilities proportional to ``s``, a drawn row weighing ``w / (m * p)`` per draw.
        """
        if m is None or m >= pos.size:  # every row, with its own weight
            return pos.astype(np.int64, copy=False), np.ones(pos.size) if w is None else w[pos]
        if w is None and (deterministic_size is not None or keep_duplicates):
            w = np.ones(s.shape[0])
        n_det = 0
        if deterministic_size is not None:
            n_det = (
                int(deterministic_size)
                if is_int(deterministic_size, positive=False)
                else int(round(deterministic_size * m))
            )
            n_det = min(n_det, m)
        det = np.empty(0, np.int64)
        if n_det:
            det = pos[np.argsort(-s[pos], kind="stable")[:n_det]]
            pos = np.setdiff1d(pos, det, assume_unique=True)
        m_rand = m - n_det
        every = pos.size == s.shape[0]  # positions are distinct and ascending: every row, read in place
        if m_rand <= 0 or pos.size == 0:
            drawn, dw = np.empty(0, np.int64), np.empty(0)
        elif keep_duplicates:
            s_pos, w_pos = (s, w) if every else (s[pos], w[pos])
            scores = s_pos
            if uniform_share > 0:
                scores = with_uniform_share(s_pos, None if unit_weights else w_pos, uniform_share)
            # the m_rand draws as (row, count) pairs, rows ascending; probabilities are the scores over their sum, a
            # zero counting as epsilon
            rows, counts, p, w_total = _sampling.multinomial_draws(scores, m_rand, rng, w=w_pos)
            drawn = np.repeat(pos[rows], counts)
            dw = np.repeat(w[pos[rows]] / (m_rand * p), counts)
            if sum_to_previous and dw.sum() > 0:
                dw *= w_total / dw.sum()
        else:
            # scores, inclusion probabilities, the draw and the weights in one compiled pass
            weighing = ("calibration" if calibrate else "rescale") if sum_to_previous else None
            drawn, dw, _ = _sampling.draw_distinct(
                s, None if unit_weights else w, None if every else pos, m_rand, uniform_share, rng, weighing
            )
        if not n_det:
            return drawn.astype(np.int64, copy=False), dw
        return np.concatenate([det, drawn]).astype(np.int64, copy=False), np.concatenate([w[det], dw])

    def _class_mass(self, s, w):
        """Per-row mass whose class sums share the draws among the classes: the row weights ``w`` (None: unit
        weights; a class gets the share of the data it stands for). A subclass whose sensitivities compare across
        classes may use them, or give a function of the grouping ``(order, bounds, groups)`` that returns the
        masses of those groups."""
        return w

    @staticmethod
    def _class_sizes(classes, split, w, m, class_size, minimum_size, sample_all, power=1.0):
        """Number of draws per class code (None: take the whole class), for the classes with available rows.

        The classes not named in ``class_size`` or ``sample_all`` share what the named ones leave of ``m`` in
        proportion to their weight to the ``power`` (:func:`split_budget`)."""
        present = np.flatnonzero(split.counts)
        sizes = {}
        free = []
        budget = m
        all_classes = set(_plain(c) for c in (sample_all or ()))
        fixed = {_plain(k): v for k, v in (class_size or {}).items()}
        for j in present:
            key = _plain(classes[j])
            if key in all_classes:
                sizes[j] = None
            elif key in fixed:
                sizes[j] = int(fixed[key])
                budget -= sizes[j]
            else:
                free.append(j)
        if free:  # unit weights (None): a class weighs its number of rows
            if w is None:
                cw = split.counts[free].astype(np.float64)
            elif callable(w):  # the classes' masses made by the coreset from the grouping
                cw = w(split.order, split.bounds, free)
            else:
                cw = _factorize.group_sums(w, split.order, split.bounds, free)
            share = split_budget(max(budget, 0), np.maximum(cw, 0.0) ** power, split.counts[free])
            for j, k in zip(free, share):
                sizes[j] = int(k)
        if minimum_size is not None:
            for j in present:
                if sizes[j] is None:
                    continue
                if isinstance(minimum_size, dict):
                    low = minimum_size.get(_plain(classes[j]), 0)
                elif minimum_size == "auto":
                    low = 1
                elif is_int(minimum_size, positive=False):
                    low = minimum_size
                else:
                    raise ValueError(f"`minimum_size` must be an int, a dict or 'auto', found {minimum_size!r}")
                sizes[j] = max(sizes[j], min(int(low), int(split.counts[j])))
        return sizes

    def _class_counts(self):
        """The number of rows of every class of :meth:`class_codes` (None without labels): as counted when the labels
        were coded, else counted now."""
        classes, codes = self.class_codes()
        if classes is None:
            return None
        counts = self._kept_class_counts()
        return np.bincount(codes, minlength=len(classes)) if counts is None else counts

    def _kept_class_counts(self):
        """The class counts kept beside the codes where the labels were coded and counted together, while those very
        codes are the kept encoding; None otherwise."""
        counted = vars(self).get("_counted_codes")
        if counted is None or type(self).y is not CoresetBase.y or counted[0] is not self.y_encoded:
            return None
        return counted[1]

    def class_codes(self):
        """Give the classes of the rows the sensitivities cover and the code of every row's label.

        The kept encoding is used as it stands (no sort of the labels); a subclass that derives its own ``y`` is
        encoded from it.

        Returns
        -------
        classes : numpy.ndarray or None
            The distinct labels in ascending order; None without labels.
        codes : numpy.ndarray or None
            The position of every row's label among ``classes``; None without labels.
        """
        if type(self).y is CoresetBase.y:
            if self.y_encoded is None or self.classes_ is None:
                return None, None
            return np.asarray(self.classes_), np.asarray(self.y_encoded, dtype=np.intp).ravel()
        labels = self.y
        if labels is None:
            return None, None
        classes, codes = np.unique(np.asarray(labels), return_inverse=True)
        return classes, codes.ravel()

    # ------------------------------------------------------------- build & co
    @fill_doc
    def build(
        self,
        X,
        y=None,
        w=None,
        new_state=None,
        *,
        from_coresets=None,
        coreset_size=None,
        deterministic_size=None,
        sample_all=None,
        class_size=None,
        minimum_size=None,
        fair="training",
        **sample_kwargs,
    ):
        """Compute the sensitivities of ``X`` (or restore ``new_state``) and sample them.

        Parameters
        ----------
        {any_rows}
        new_state : dict, optional
            A state made by :meth:`to_dict` to restore in place of computing the sensitivities.
        from_coresets : list, optional
            Coresets whose estimation data is merged first (through :meth:`union`).
        coreset_size : int, optional
            The number of distinct rows; None takes the constructor's.
        deterministic_size : float or int, optional
            Share or count of the size taken as the highest-sensitivity rows (see :meth:`sample`).
        sample_all : list, optional
            Labels of the classes taken whole.
        class_size : dict, optional
            The size of a class, by label.
        minimum_size : int, dict or str, optional
            The least size of the classes (see :meth:`sample`).
        fair : str, default="training"
            Accepted for the callers' signature.
        **sample_kwargs
            Further keywords of :meth:`sample`.

        Returns
        -------
        idxs : numpy.ndarray of int64
            The positions of the selected rows; also kept as ``idxs``.
        weights : numpy.ndarray of float64
            Their weights; also kept as ``weights``.
        """
        if from_coresets is not None and not isinstance(from_coresets, list):
            raise TypeError(f"`from_coresets` must be a list or None, found {type(from_coresets)}")
        if new_state is not None:
            self.set_state(new_state)
        else:
            if from_coresets:
                self.union(from_coresets)
            self.compute_sensitivities(X, y=y, w=w)
        self.idxs, self.weights = self.sample(
            coreset_size=coreset_size,
            deterministic_size=deterministic_size,
            sample_all=sample_all,
            class_size=class_size,
            minimum_size=minimum_size,
            fair=fair,
            **sample_kwargs,
        )
        return self.idxs, self.weights

    @fill_doc
    def rebuild(self, X, y=None, w=None, new_state=None, idxs_removed=None, **sample_kwargs):
        """Build again with the rows at positions ``idxs_removed`` excluded from the sample.

        Positions keep their meaning (rows of ``X`` / of the restored state); removed rows are never selected.

        Parameters
        ----------
        {any_rows}
        new_state : dict, optional
            A state made by :meth:`to_dict` to restore in place of computing the sensitivities.
        idxs_removed : array-like, optional
            Positions that must not be selected.
        **sample_kwargs
            The sampling keywords of :meth:`build`, with the same defaults.

        {sample_result}
        """
        return self.build(X, y, w, new_state, idxs_removed=idxs_removed, **sample_kwargs)

    @fill_doc
    def compute_sample(self, X, y=None, w=None, **sample_kwargs):
        """Compute the sensitivities of ``X`` and sample them.

        Parameters
        ----------
        {any_rows}
        **sample_kwargs
            The keywords of :meth:`sample`.

        {sample_result}
        """
        return self.sample(X, y, w, **sample_kwargs)

    def get_cleaning_samples(self, size=None, class_size=None, classes=None, sample_all=None):
        """Find the rows most worth reviewing: those of the highest sensitivities, highest first.

        Parameters
        ----------
        size : int, optional
            The number of rows overall (besides those ``class_size`` and ``sample_all`` name); None: every row.
        class_size : dict, optional
            The number of rows of a class, by label.
        classes : list, optional
            Labels the rows counted by ``size`` are taken from.
        sample_all : list, optional
            Labels of the classes returned whole.

        Returns
        -------
        idxs : numpy.ndarray of int64
            The positions of the rows.
        sensitivities : numpy.ndarray
            Their sensitivities.

        Raises
        ------
        ValueError
            Without sensitivities, or when classes are named and the coreset keeps no labels.
        """
        if self.sensitivities is None:
            raise ValueError("No sensitivities: call compute_sensitivities or build first")
        s = self.sensitivities
        ranked = np.argsort(-s, kind="stable")
        if not (class_size or classes or sample_all):
            picked = ranked[: size if size is not None else s.size]
            return picked.astype(np.int64), s[picked]
        labels = self.y
        if labels is None:
            raise ValueError("Cleaning samples per class need labels: compute the sensitivities with y")
        labels = np.asarray(labels)[ranked]
        in_all = np.isin(labels, list(sample_all or []))
        chosen = [ranked[in_all]]
        for label, count in (class_size or {}).items():
            chosen.append(ranked[(labels == label) & ~in_all][:count])
        if size is not None:
            pool = ~in_all & ~np.isin(labels, list(class_size or {}))
            if classes:
                pool &= np.isin(labels, list(classes))
            chosen.append(ranked[pool][:size])
        picked = np.concatenate(chosen)
        picked = picked[np.argsort(-s[picked], kind="stable")]
        return picked.astype(np.int64), s[picked]

    # --------------------------------------------------------- dictionary form
    # Arrays of a family's own state that the dictionary form carries beside the base's (restored as arrays, empty
    # for None)
    _own_arrays = ()

    @fill_doc
    def to_dict(self, with_important=True, to_list=True, sensi_only=False, use_keep_selected_only=True):
        """Give the coreset's state as a new dict.

        {to_dict_parameters}
        """
        if sensi_only:
            keys = ["sensitivities", "n_samples"]
        else:
            keys = [k for k in _BASE_STATE if with_important or k not in _IMPORTANT]
            keys += [k for k in ("_algorithm", "enable_estimation") if hasattr(self, k)]
        keys += list(self._own_arrays)
        state = {k: getattr(self, k) for k in keys}
        return _plain(state) if to_list else copy.deepcopy(state)

    def set_state(self, state_dict):
        """Restore a dict made by :meth:`to_dict` (lists become arrays).

        Only state of this instance is restored.

        Parameters
        ----------
        state_dict : dict
            The state, as :meth:`to_dict` gave it.

        Returns
        -------
        CoresetBase
            The coreset.

        Raises
        ------
        ValueError
            For a key that is a dunder, names a method or a property of the class, or is neither a base state key
            nor an attribute of the instance; nothing is changed then.
        """
        cls = type(self)
        for key in state_dict:
            if not isinstance(key, str) or not key.isidentifier() or key.startswith("__"):
                raise ValueError(f"Refusing state key {key!r}")
            attr = getattr(cls, key, None)
            if callable(attr) or isinstance(attr, (property, staticmethod, classmethod)) or hasattr(attr, "__get__"):
                raise ValueError(f"Refusing state key {key!r}: it names a method or property")
            if key not in _BASE_STATE and key not in vars(self) and key not in ("_algorithm", "enable_estimation"):
                raise ValueError(f"Refusing state key {key!r}: not state of {cls.__name__}")
        classes = state_dict.get("classes_")
        key_map = label_key_map(classes)
        for key, value in state_dict.items():
            if key in self._own_arrays:
                value = np.array([]) if value is None else np.asarray(value)
            elif key in _ARRAY_KEYS:
                value = None if value is None else np.asarray(value)
            elif key in ("estimation_params_", "sample_kwargs", "sample_info_"):
                value = _restore(copy.deepcopy(value), key_map)
            setattr(self, key, value)
        if self.sensitivities is not None:
            self.sensitivities = self.sensitivities.astype(np.float64, copy=False)
        return self
