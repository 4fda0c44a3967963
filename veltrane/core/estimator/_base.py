"""Base of the sensitivity estimators.

An estimator keeps the compact state of an earlier coreset build (its subclass's business) and scores rows that
were never part of it. This base owns what every estimator shares:

Sampling-ratio table (``sampling_ratios``)
    Built from the build's sensitivities, grouped by class label (or filed under ``_DEFAULT_CLASS`` when the
    estimator does not work per class)::

        {"classes": [c0, c1, ...],               # labels as plain values
         "percents": [[p, ...], ...],            # per class: the shares (in percent) the table covers
         "thresholds": [[t, ...], ...]}          # per class: one threshold per share

    For a share ``p`` the threshold of class ``c`` is the ``(100 - p)``-th percentile of the build's sensitivities
    of ``c``: a row whose estimated sensitivity reaches it is always kept. A row below it is kept with the ratio
    ``s / t``, so the expected number of kept rows follows the sensitivities (:meth:`sampling_ratio`). The shares
    are ``percent`` and ``percent_n_steps`` further shares on each side of it, ``percent_step`` apart, restricted
    to (0, 100]. ``percent`` may be a dict giving each class its own share. Lists aligned with "classes" (rather
    than dicts keyed by label) keep the table's labels intact through JSON.

History and adjustment
    Every estimate made through :meth:`estimate_sensitivity` is recorded per class (the last
    ``sliding_window_size`` values, all when None). When ``auto_adjust`` is true and ``adjust_threshold`` rows
    have been scored since the last adjustment, :meth:`adjust` moves every threshold towards the same percentile
    of the recorded estimates by ``adjustment_strength`` (0: no change, 1: replace). ``adjust_history`` records
    the tables that adjustments replaced.

Dictionary form
    :meth:`to_dict` gives the base's state under constructor keyword names, so ``cls(**data)`` restores it.
"""

from __future__ import annotations

import copy
import dataclasses
import functools
import inspect
from typing import Any, ClassVar

import numpy as np

from veltrane._argcheck import check_type
from veltrane.core._arguments import check_random_state
from veltrane.core._cells import _to_python_obj
from veltrane.core.helpers import label_key_map

__all__ = ["EstimatorSettings", "SensitivityEstimatorBase", "fill_settings_doc", "takes_settings"]


def _check_dict_result(res):
    """``res`` when it is a dict or None; else the ``TypeError`` of a result of the wrong type."""
    if res is not None and type(res) is not dict:
        raise TypeError("Expected dict, got " + type(res).__name__[:200])
    return res


@dataclasses.dataclass
class EstimatorSettings:
    """The settings every estimator shares, with their defaults: the one place they are declared.

    An entry point takes a subset of them, in the order of its tuple: the constructors take ``CONSTRUCTOR`` (the
    sampling-ratio table, history and adjustment), ``from_sensitivities`` and ``from_coreset`` take ``FROM_BUILD``
    (the shares the table is built for, and the same adjustment settings). :func:`takes_settings` gives an entry
    point these parameters and hands it the record. The real-number settings are made floats as they are read;
    the exact-type checks run when the entry point asks (:meth:`check_state`, :meth:`check_build`), so that an
    estimator can test its own state between the two, in its documented order.

    Parameters
    ----------
    {settings}
    """

    sampling_ratios: dict | None = None
    history: dict | None = None
    percent: float | dict = 1
    percent_step: float = 0.1
    percent_n_steps: int = 5
    sliding_window_size: int | None = None
    adjust_threshold: int = 1000000
    auto_adjust: bool = True
    adjustment_strength: float = 0.1
    adjust_history: dict | None = None
    random_state: Any = None

    CONSTRUCTOR: ClassVar[tuple[str, ...]] = (
        "sampling_ratios",
        "history",
        "sliding_window_size",
        "adjust_threshold",
        "auto_adjust",
        "adjustment_strength",
        "adjust_history",
        "random_state",
    )
    FROM_BUILD: ClassVar[tuple[str, ...]] = (
        "percent",
        "percent_step",
        "percent_n_steps",
        "sliding_window_size",
        "adjust_threshold",
        "auto_adjust",
        "adjustment_strength",
        "random_state",
    )
    # settings an entry point that takes them takes without a default
    REQUIRED: ClassVar[tuple[str, ...]] = ("sampling_ratios",)

    def __post_init__(self):
        self.percent_step = float(self.percent_step)
        self.adjustment_strength = float(self.adjustment_strength)

    def check_state(self):
        """Check the exact types of the constructor's settings, in their documented order.

        Raises
        ------
        TypeError
            When a setting has another type than it takes.
        """
        check_type("sampling_ratios", self.sampling_ratios, dict, allow_none=False)
        check_type("history", self.history, dict)
        check_type("sliding_window_size", self.sliding_window_size, int)
        check_type("adjust_threshold", self.adjust_threshold, int, allow_none=False)
        check_type("adjust_history", self.adjust_history, dict)

    def check_build(self):
        """Check the exact types of the table-building settings of ``from_sensitivities`` and ``from_coreset``.

        Raises
        ------
        TypeError
            When a setting has another type than it takes.
        """
        check_type("percent_n_steps", self.percent_n_steps, int, allow_none=False)
        check_type("sliding_window_size", self.sliding_window_size, int)
        check_type("adjust_threshold", self.adjust_threshold, int, allow_none=False)

    def keywords(self, names):
        """Give settings as keyword arguments.

        Parameters
        ----------
        names : iterable of str
            The names of the settings, such as ``EstimatorSettings.CONSTRUCTOR``.

        Returns
        -------
        dict
            Setting name to value.
        """
        return {name: getattr(self, name) for name in names}


# What each setting means, as an entry point's Parameters section shows it: (type, description). The type of a
# setting with a default names it; `fill_settings_doc` writes the entries where a docstring has a line ``{settings}``.
_SETTING_DOCS = {
    "sampling_ratios": ("dict", 'The sampling-ratio table: lists under "classes", "percents" and "thresholds".'),
    "history": (
        "dict, optional",
        'The recorded estimates, ``{"classes": [...], "values": [[...], ...]}``; None starts empty.',
    ),
    "percent": (
        "float or dict, default 1",
        "The share (in percent, in (0, 100]) the table is built around; a dict gives each class its own.",
    ),
    "percent_step": ("float, default 0.1", "The distance between two shares of the table."),
    "percent_n_steps": ("int, default 5", "How many further shares the table holds on each side of ``percent``."),
    "sliding_window_size": ("int, optional", "How many recent estimates the history keeps per class; None keeps all."),
    "adjust_threshold": ("int, default 1000000", "How many rows are scored between two automatic adjustments."),
    "auto_adjust": ("bool, default True", "Adjust the thresholds automatically every ``adjust_threshold`` rows."),
    "adjustment_strength": (
        "float, default 0.1",
        "How far an adjustment moves a threshold towards the recorded estimates (0: no change, 1: replace).",
    ),
    "adjust_history": ("dict, optional", 'The tables adjustments replaced, ``{"tables": [...]}``; None starts empty.'),
    "random_state": (
        "int, numpy Generator or None, default None",
        "The seed or generator of the estimator's random draws.",
    ),
}


def fill_settings_doc(doc, names):
    """Write the settings an entry point takes into its docstring.

    Parameters
    ----------
    doc : str or None
        The docstring; its line ``{settings}`` (alone on the line) marks where the entries go.
    names : iterable of str
        The settings, in the order the entry point takes them.

    Returns
    -------
    str or None
        ``doc`` with the Parameters entries of ``names`` in place of that line, at its indentation; None for a
        missing docstring.
    """
    if doc is None:
        return None
    out = []
    for line in doc.split("\n"):
        if line.strip() != "{settings}":
            out.append(line)
            continue
        indent = line[: len(line) - len(line.lstrip())]
        for name in names:
            kind, text = _SETTING_DOCS[name]
            out += [f"{indent}{name} : {kind}", f"{indent}    {text}"]
    return "\n".join(out)


def takes_settings(names, keyword_only=False):
    """Give an entry point settings of `EstimatorSettings` as its last parameters.

    The decorated function declares only its own parameters and a last one, ``settings``, which receives the
    record. The function made from it takes the settings by position (after its own parameters) or by keyword,
    with their defaults, and shows them in its signature and help.

    Parameters
    ----------
    names : tuple of str
        The settings, in the order the entry point takes them.
    keyword_only : bool, default False
        Take the settings by keyword only.

    Returns
    -------
    callable
        The decorator. It raises ``TypeError`` when the function's last parameter is not named ``settings``.
    """
    defaults = {
        f.name: inspect.Parameter.empty if f.name in EstimatorSettings.REQUIRED else f.default
        for f in dataclasses.fields(EstimatorSettings)
    }
    kind = inspect.Parameter.KEYWORD_ONLY if keyword_only else inspect.Parameter.POSITIONAL_OR_KEYWORD

    def decorate(func):
        own = list(inspect.signature(func).parameters.values())
        if not own or own[-1].name != "settings":
            raise TypeError(func.__qualname__ + " must end with a parameter named 'settings'")
        own = own[:-1]
        sig = inspect.Signature(own + [inspect.Parameter(n, kind, default=defaults[n]) for n in names])
        own_names = [p.name for p in own]

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = sig.bind(*args, **kwargs)
            bound.apply_defaults()
            values = bound.arguments
            settings = EstimatorSettings(**{n: values[n] for n in names})
            return func(*[values[n] for n in own_names], settings)

        wrapper.__signature__ = sig  # help() reads the signature from here
        wrapper.__doc__ = fill_settings_doc(func.__doc__, names)
        return wrapper

    return decorate


class SensitivityEstimatorBase:
    """Sampling-ratio tables, history, adjustment and the shared dictionary form of the estimators.

    A subclass keeps the compact state of a build and scores unseen rows (``estimate``, ``estimate_one``); this
    base turns the scores into sampling ratios, records them and adjusts its thresholds (see the module
    documentation).

    Parameters
    ----------
    {settings}

    Attributes
    ----------
    sampling_ratios : dict
        The sampling-ratio table in use.
    history : dict
        The recorded estimates per class.
    adjust_history : dict
        The tables adjustments replaced, under "tables".
    random_state : numpy.random.Generator
        The generator made from ``random_state``.
    """

    _DEFAULT_CLASS = 0
    _expected_sensitivities = []
    _requires_classes = True

    @takes_settings(EstimatorSettings.CONSTRUCTOR, keyword_only=True)
    def __init__(self, settings):
        settings.check_state()
        self.sampling_ratios = settings.sampling_ratios
        self.history = settings.history if settings.history is not None else {"classes": [], "values": []}
        self.sliding_window_size = settings.sliding_window_size
        self.adjust_threshold = settings.adjust_threshold
        self.auto_adjust = settings.auto_adjust
        self.adjustment_strength = settings.adjustment_strength
        self.adjust_history = settings.adjust_history if settings.adjust_history is not None else {"tables": []}
        self.random_state = check_random_state(settings.random_state)
        self._n_since_adjust = 0

    @classmethod
    def _from_build(cls, settings, sensitivities_dict, **state):
        """A new estimator of the class: its own ``state`` and the table built from ``{label: sensitivities}``.

        ``history`` and ``adjust_history`` are not passed and stay empty.
        """
        table = cls._tables_from_sensitivities(
            sensitivities_dict=sensitivities_dict,
            requires_classes=cls._requires_classes,
            **settings.keywords(("percent", "percent_step", "percent_n_steps", "random_state")),
        )
        adjustment = ("auto_adjust", "adjust_threshold", "adjustment_strength", "sliding_window_size", "random_state")
        return cls(**state, sampling_ratios=table, **settings.keywords(adjustment))

    # ------------------------------------------------------------------ tables
    @classmethod
    def _tables_from_sensitivities(
        cls,
        sensitivities_dict,
        percent=1,
        percent_step=0.1,
        percent_n_steps=5,
        random_state=None,
        requires_classes=True,
    ):
        """Build the sampling-ratio table from ``{label: sensitivities}`` (see the module docstring)."""
        if not requires_classes and len(sensitivities_dict) != 1:
            raise ValueError("An estimator without classes takes one group of sensitivities")
        classes, percents, thresholds = [], [], []
        for label, sens in sensitivities_dict.items():
            sens = np.asarray(sens, dtype=np.float64).ravel()
            if not np.all(np.isfinite(sens)):
                raise ValueError("Sensitivities must be finite")
            share = percent.get(label, percent.get(str(label))) if isinstance(percent, dict) else percent
            if share is None:
                raise ValueError(f"No percent given for class {label!r}")
            shares = cls._shares(float(share), float(percent_step), int(percent_n_steps))
            classes.append(_to_python_obj(label))
            percents.append(shares)
            thresholds.append(cls._thresholds(sens, shares))
        return {"classes": classes, "percents": percents, "thresholds": thresholds}

    @staticmethod
    def _shares(percent, percent_step, percent_n_steps):
        if not 0 < percent <= 100:
            raise ValueError(f"percent must be in (0, 100], found {percent}")
        if percent_n_steps < 0:
            raise ValueError(f"percent_n_steps must be non-negative, found {percent_n_steps}")
        steps = np.arange(-percent_n_steps, percent_n_steps + 1) * percent_step + percent
        steps = np.round(steps, 10)
        return sorted({float(p) for p in steps if 0 < p <= 100})

    @staticmethod
    def _thresholds(sens, shares):
        if sens.size == 0:
            return [float("inf")] * len(shares)
        q = 1.0 - np.asarray(shares) / 100.0
        return [float(t) for t in np.quantile(sens, q)]

    @classmethod
    def _check_before_tables(cls, coreset=None, sensitivities=None, y=None):
        """Return (coreset, sensitivities, labels) ready for the table builder.

        Missing sensitivities and labels are taken from the coreset; the coreset must have been computed with an
        algorithm this estimator accepts and with estimation enabled.
        """
        if coreset is None:
            raise ValueError("A coreset is required")
        algorithm = getattr(coreset, "algorithm", None)
        if cls._expected_sensitivities and algorithm not in cls._expected_sensitivities:
            raise ValueError(f"Coreset algorithm must be one of {cls._expected_sensitivities}, found {algorithm}")
        if getattr(coreset, "estimation_params_", None) is None:
            raise ValueError("The coreset was computed without estimation: enable_estimation must be True")
        if sensitivities is None:
            sensitivities = coreset.sensitivities
        sensitivities = np.asarray(sensitivities)
        if cls._requires_classes:
            if y is None:
                y = getattr(coreset, "y", None)
            if y is None:
                raise ValueError("Class labels are required: give y or a coreset that holds them")
            y = np.asarray(y)
            if len(y) != len(sensitivities):
                raise ValueError(
                    f"Labels and sensitivities must have the same length, found {len(y)} and {len(sensitivities)}"
                )
        return coreset, sensitivities, y

    # -------------------------------------------------------------- estimation
    def _class_index(self, label):
        classes = self.sampling_ratios["classes"]
        if not self._requires_classes:
            return 0
        try:
            return classes.index(label)
        except ValueError:
            raise KeyError(label) from None

    def _labels(self, y, n):
        if not self._requires_classes:
            return None
        if y is None:
            raise ValueError("Class labels are required by this estimator")
        y = np.asarray(y)
        if len(y) != n:
            raise ValueError(f"X and y must have the same length, found {n} and {len(y)}")
        return y

    def estimate_sensitivity(self, X, y=None, w=None):
        """Estimate the sensitivities of rows and record them in the history.

        Recording may trigger an adjustment (see `adjust`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,), optional
            Their class labels; required by an estimator that works per class.
        w : array-like of shape (n_samples,), optional
            Their weights; None weighs every row 1.

        Returns
        -------
        ndarray of shape (n_samples,)
            The estimated sensitivities.

        Raises
        ------
        ValueError
            When labels are required and missing, or ``X`` and ``y`` differ in length.
        """
        s = np.asarray(self.estimate(X, y, w), dtype=np.float64)
        self._record(s, self._labels(y, len(s)))
        return s

    def estimate_sensitivity_one(self, x, y=None, w=None):
        """Estimate the sensitivity of one row and record it like `estimate_sensitivity`.

        Parameters
        ----------
        x : array-like of shape (n_features,)
            The row.
        y : object, optional
            Its class label; required by an estimator that works per class.
        w : float, optional
            Its weight; None weighs it 1.

        Returns
        -------
        float
            The estimated sensitivity.
        """
        s = float(self.estimate_one(x, y, w))
        self._record(np.array([s]), None if not self._requires_classes else np.array([y], dtype=object))
        return s

    def sampling_ratio(self, X, y=None, w=None, percent=None):
        """Give the probability of keeping each row.

        A row whose estimate ``s`` reaches its class threshold gets 1, others ``s / threshold``. The estimates
        are recorded as `estimate_sensitivity` records them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,), optional
            Their class labels; required by an estimator that works per class.
        w : array-like of shape (n_samples,), optional
            Their weights; None weighs every row 1.
        percent : float, optional
            The share whose thresholds apply (the table's nearest); None takes the share the table was built
            around.

        Returns
        -------
        ndarray of shape (n_samples,)
            The probabilities, in [0, 1].

        Raises
        ------
        KeyError
            When a label is not a class of the table.
        """
        s = self.estimate_sensitivity(X, y, w)
        labels = self._labels(y, len(s))
        ratios = np.empty_like(s)
        if labels is None:
            groups = {None: np.arange(len(s))}
        else:
            groups = {}
            for i, lab in enumerate(labels.tolist()):
                groups.setdefault(lab, []).append(i)
        for lab, idx in groups.items():
            idx = np.asarray(idx, dtype=np.intp)
            t = self._threshold(0 if lab is None else self._class_index(lab), percent)
            ratios[idx] = 1.0 if t <= 0 else np.minimum(1.0, s[idx] / t)
        return ratios

    def _threshold(self, ci, percent):
        shares = self.sampling_ratios["percents"][ci]
        thresholds = self.sampling_ratios["thresholds"][ci]
        if percent is None:
            return thresholds[len(shares) // 2]
        j = int(np.argmin(np.abs(np.asarray(shares) - float(percent))))
        return thresholds[j]

    # ------------------------------------------------------ history / adjust
    def _record(self, s, labels):
        classes = self.history["classes"]
        values = self.history["values"]
        if labels is None:
            groups = {self._DEFAULT_CLASS: s}
        else:
            groups = {}
            for lab, v in zip(labels.tolist(), s.tolist()):
                groups.setdefault(lab, []).append(v)
        for lab, vals in groups.items():
            lab = _to_python_obj(lab)
            if lab not in classes:
                classes.append(lab)
                values.append([])
            bucket = values[classes.index(lab)]
            bucket.extend(float(v) for v in np.asarray(vals).ravel())
            if self.sliding_window_size is not None and len(bucket) > self.sliding_window_size:
                del bucket[: len(bucket) - self.sliding_window_size]
        self._n_since_adjust += len(s)
        if self.auto_adjust and self._n_since_adjust >= self.adjust_threshold:
            self.adjust()

    def adjust(self):
        """Move every class threshold towards the same percentile of the recorded estimates.

        The table before the move is appended to ``adjust_history``; classes without recorded estimates keep
        their thresholds.

        Returns
        -------
        SensitivityEstimatorBase
            The estimator itself.
        """
        self._n_since_adjust = 0
        table = self.sampling_ratios
        self.adjust_history["tables"].append(copy.deepcopy(table))
        a = self.adjustment_strength
        for ci, label in enumerate(table["classes"]):
            if label not in self.history["classes"]:
                continue
            rec = np.asarray(self.history["values"][self.history["classes"].index(label)])
            if rec.size == 0:
                continue
            observed = self._thresholds(rec, table["percents"][ci])
            table["thresholds"][ci] = [
                float((1 - a) * old + a * new) for old, new in zip(table["thresholds"][ci], observed)
            ]
        return self

    # --------------------------------------------------------- dictionary form
    def to_dict(self, as_lists=True, include_adjust_history=False):
        """Give the estimator's state under constructor keyword names.

        Parameters
        ----------
        as_lists : bool, default True
            Give arrays and numpy values as plain lists and values, ready for JSON.
        include_adjust_history : bool, default False
            Include the tables adjustments replaced.

        Returns
        -------
        dict
            A deep copy of the state; ``cls(**result)`` restores the estimator.
        """
        res = {
            "sampling_ratios": self.sampling_ratios,
            "history": self.history,
            "sliding_window_size": self.sliding_window_size,
            "adjust_threshold": self.adjust_threshold,
            "auto_adjust": self.auto_adjust,
            "adjustment_strength": self.adjustment_strength,
        }
        if include_adjust_history:
            res["adjust_history"] = self.adjust_history
        res = copy.deepcopy(res)
        if as_lists:
            _to_python_obj(res)
        return res

    @classmethod
    def _key_to_class(cls, data):
        """Restore the base's class-keyed state of a stored dictionary, in place.

        The base keeps labels in lists, which survive JSON unchanged; subclasses restore their own keys.
        """
        check_type("data", data, dict, allow_none=False)
        return data

    @classmethod
    def _from_dict_checked(cls, data, as_arrays):
        """The dictionary form ``data`` checked and, with ``as_arrays``, restored by `_to_arrays_dict`: what a
        subclass's ``from_dict`` turns into arrays of its own, then into an estimator."""
        check_type("data", data, dict, allow_none=False)
        return _check_dict_result(cls._to_arrays_dict(data=data)) if as_arrays else data

    @classmethod
    def _to_arrays_dict(cls, data):
        """Restore a stored dictionary in place: the base's entries, then the class's label keys."""
        check_type("data", data, dict, allow_none=False)
        cls._key_to_class(data=data)
        return data

    @staticmethod
    def _restore_label(key, classes):
        """The label among ``classes`` that the dictionary key ``key`` stands for."""
        if not isinstance(key, str) or key in classes:
            return key
        forms = label_key_map(classes)
        if key in forms:
            return forms[key]
        raise ValueError("Class " + key + " not in " + str(classes))


EstimatorSettings.__doc__ = fill_settings_doc(
    EstimatorSettings.__doc__, [f.name for f in dataclasses.fields(EstimatorSettings)]
)
SensitivityEstimatorBase.__doc__ = fill_settings_doc(SensitivityEstimatorBase.__doc__, EstimatorSettings.CONSTRUCTOR)
