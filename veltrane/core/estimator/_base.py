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

import copy

import numpy as np

from veltrane._argcheck import check_type
from veltrane.core.array_ops import _to_python_obj, check_random_state
from veltrane.core.helpers import label_key_map

__all__ = ["SensitivityEstimatorBase"]


class SensitivityEstimatorBase:
    """Sampling-ratio tables, history, adjustment and the shared dictionary form of the estimators."""

    _DEFAULT_CLASS = 0
    _expected_sensitivities = []
    _requires_classes = True

    def __init__(
        self,
        *,
        sampling_ratios,
        history=None,
        sliding_window_size=None,
        adjust_threshold=1000000,
        auto_adjust=True,
        adjustment_strength=0.1,
        adjust_history=None,
        random_state=None,
    ):
        self._check_state_args(sampling_ratios, history, sliding_window_size, adjust_threshold, adjust_history)
        self.sampling_ratios = sampling_ratios
        self.history = history if history is not None else {"classes": [], "values": []}
        self.sliding_window_size = sliding_window_size
        self.adjust_threshold = adjust_threshold
        self.auto_adjust = auto_adjust
        self.adjustment_strength = float(adjustment_strength)
        self.adjust_history = adjust_history if adjust_history is not None else {"tables": []}
        self.random_state = check_random_state(random_state)
        self._n_since_adjust = 0

    @staticmethod
    def _check_state_args(sampling_ratios, history, sliding_window_size, adjust_threshold, adjust_history):
        """Exact-type checks of the constructor arguments the estimators share, in their documented order."""
        check_type("sampling_ratios", sampling_ratios, dict, allow_none=False)
        check_type("history", history, dict)
        check_type("sliding_window_size", sliding_window_size, int)
        check_type("adjust_threshold", adjust_threshold, int, allow_none=False)
        check_type("adjust_history", adjust_history, dict)

    @staticmethod
    def _check_build_args(percent_n_steps, sliding_window_size, adjust_threshold):
        """Exact-type checks of the table-building arguments of ``from_sensitivities`` and ``from_coreset``."""
        check_type("percent_n_steps", percent_n_steps, int, allow_none=False)
        check_type("sliding_window_size", sliding_window_size, int)
        check_type("adjust_threshold", adjust_threshold, int, allow_none=False)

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
            raise ValueError(
                f"Coreset algorithm must be one of {cls._expected_sensitivities}, found {algorithm}"
            )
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
        """Estimated sensitivities of the rows of ``X``; recorded in the history, which may trigger an adjustment."""
        s = np.asarray(self.estimate(X, y, w), dtype=np.float64)
        self._record(s, self._labels(y, len(s)))
        return s

    def estimate_sensitivity_one(self, x, y=None, w=None):
        """Estimated sensitivity of one row, recorded like :meth:`estimate_sensitivity`."""
        s = float(self.estimate_one(x, y, w))
        self._record(np.array([s]), None if not self._requires_classes else np.array([y], dtype=object))
        return s

    def sampling_ratio(self, X, y=None, w=None, percent=None):
        """Probability of keeping each row of ``X`` for the share ``percent`` (default: the table's own).

        A row whose estimate reaches its class threshold gets 1, others ``s / threshold``.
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
        """Move every class threshold towards the percentile of the recorded estimates."""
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
        """The base's state under constructor keyword names."""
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
