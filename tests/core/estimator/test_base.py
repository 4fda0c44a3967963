import json

import numpy as np
import pytest

from veltrane.core.estimator._base import SensitivityEstimatorBase


class Scaled(SensitivityEstimatorBase):
    """Minimal estimator: the sensitivity of a row is its first column times its weight."""

    _requires_classes = True

    def estimate(self, X, y, w=None):
        X = np.atleast_2d(np.asarray(X, dtype=float))
        w = np.ones(len(X)) if w is None else np.asarray(w, dtype=float)
        return X[:, 0] * w

    def estimate_one(self, X, y, w=None):
        return float(self.estimate(X, [y], None if w is None else [w])[0])


def test_thresholds_are_the_complementary_percentiles(rng):
    s = rng.random(1000)
    table = SensitivityEstimatorBase._tables_from_sensitivities(
        sensitivities_dict={"a": s, "b": s * 10}, percent=10, percent_step=5, percent_n_steps=1
    )
    assert table["classes"] == ["a", "b"]
    assert table["percents"] == [[5.0, 10.0, 15.0]] * 2
    np.testing.assert_allclose(table["thresholds"][0], np.quantile(s, [0.95, 0.90, 0.85]))
    np.testing.assert_allclose(table["thresholds"][1], np.quantile(s * 10, [0.95, 0.90, 0.85]))


@pytest.mark.parametrize(
    "percent, step, n_steps, expected",
    [
        (1, 0.5, 2, [0.5, 1.0, 1.5, 2.0]),  # shares at or below zero are dropped
        (100, 10, 1, [90.0, 100.0]),  # shares above 100 are dropped
        (3, 0.1, 0, [3.0]),
    ],
)
def test_shares_stay_in_range(percent, step, n_steps, expected):
    table = SensitivityEstimatorBase._tables_from_sensitivities(
        sensitivities_dict={0: np.arange(10.0)}, percent=percent, percent_step=step, percent_n_steps=n_steps
    )
    assert table["percents"][0] == expected


def test_per_class_percent_and_bad_input():
    table = SensitivityEstimatorBase._tables_from_sensitivities(
        sensitivities_dict={0: np.arange(100.0), 1: np.arange(100.0)}, percent={0: 10, 1: 50}, percent_n_steps=0
    )
    assert table["percents"] == [[10.0], [50.0]]
    with pytest.raises(ValueError, match="percent must be in"):
        SensitivityEstimatorBase._tables_from_sensitivities(sensitivities_dict={0: np.ones(3)}, percent=0)
    with pytest.raises(ValueError, match="finite"):
        SensitivityEstimatorBase._tables_from_sensitivities(sensitivities_dict={0: np.array([1.0, np.nan])})


def make(rng, **kw):
    y = np.array([-1, 1] * 500)
    s = rng.random(1000)
    table = Scaled._tables_from_sensitivities(sensitivities_dict={-1: s[y == -1], 1: s[y == 1]}, percent=10)
    return Scaled(sampling_ratios=table, **kw)


def test_sampling_ratio_is_one_above_the_threshold_and_proportional_below(rng):
    est = make(rng)
    t = est._threshold(0, None)
    X = np.array([[t * 2], [t], [t / 2], [0.0]])
    np.testing.assert_allclose(est.sampling_ratio(X, y=[-1, -1, -1, -1]), [1.0, 1.0, 0.5, 0.0])
    with pytest.raises(KeyError):
        est.sampling_ratio(X[:1], y=[7])
    with pytest.raises(ValueError, match="same length"):
        est.sampling_ratio(X, y=[-1])


def test_history_window_and_automatic_adjustment(rng):
    est = make(rng, sliding_window_size=5, adjust_threshold=8, adjustment_strength=1.0)
    before = [list(t) for t in est.sampling_ratios["thresholds"]]
    est.estimate_sensitivity(np.full((6, 1), 100.0), y=[1] * 6)
    assert est.history["values"][0] == [100.0] * 5  # the window keeps the last five
    assert est.adjust_history["tables"] == []
    est.estimate_sensitivity(np.full((2, 1), 100.0), y=[1, 1])
    assert len(est.adjust_history["tables"]) == 1  # eight rows scored: adjusted once
    ci = est.sampling_ratios["classes"].index(1)
    assert est.sampling_ratios["thresholds"][ci] == [100.0] * len(before[ci])  # strength 1 replaces
    assert est.sampling_ratios["thresholds"][1 - ci] == before[1 - ci]  # unseen class unchanged


def test_no_adjustment_without_auto_adjust(rng):
    est = make(rng, adjust_threshold=1, auto_adjust=False)
    est.estimate_sensitivity(np.ones((3, 1)), y=[1, 1, 1])
    assert est.adjust_history["tables"] == []
    est.adjust()
    assert len(est.adjust_history["tables"]) == 1


def test_dictionary_form_survives_json(rng):
    est = make(rng, sliding_window_size=3)
    est.estimate_sensitivity(np.ones((2, 1)), y=[-1, 1])
    data = json.loads(json.dumps(est.to_dict(include_adjust_history=True)))
    back = Scaled(**Scaled._to_arrays_dict(data=data))
    assert back.sampling_ratios == est.sampling_ratios
    assert back.history == est.history
    assert back.sliding_window_size == 3
    assert "adjust_history" not in est.to_dict()


def _minimal(kind):
    """The fewest arguments an estimator of ``kind`` is made with."""
    from veltrane.core.estimator.lightweight import SensitivityEstimatorLightweight
    from veltrane.core.estimator.unified import SensitivityEstimatorUnified

    return {
        "base": (Scaled, {"sampling_ratios": {"classes": []}}),
        "lightweight": (
            SensitivityEstimatorLightweight,
            {"mu": np.zeros(2), "di_sum": 1.0, "w_sum": 1.0, "sampling_ratios": {"classes": [0]}},
        ),
        "unified": (SensitivityEstimatorUnified, {"d": {}, "sampling_ratios": {}}),
    }[kind]


@pytest.mark.parametrize(
    "kind, kw, name, expected",
    [
        ("base", {"sampling_ratios": None}, "sampling_ratios", "dict"),
        ("base", {"adjust_threshold": True}, "adjust_threshold", "int"),
        ("base", {"adjust_threshold": np.float64(3.0)}, "adjust_threshold", "int"),
        ("base", {"adjust_threshold": None}, "adjust_threshold", "int"),
        ("base", {"sliding_window_size": 2.0}, "sliding_window_size", "int"),
        ("base", {"history": []}, "history", "dict"),
        ("base", {"adjust_history": "x"}, "adjust_history", "dict"),
        ("lightweight", {"adjust_threshold": True}, "adjust_threshold", "int"),
        ("lightweight", {"adjust_threshold": None}, "adjust_threshold", "int"),
        ("lightweight", {"adjust_threshold": np.float64(5.0)}, "adjust_threshold", "int"),
        ("lightweight", {"sampling_ratios": None}, "sampling_ratios", "dict"),
        ("lightweight", {"sliding_window_size": 1.5}, "sliding_window_size", "int"),
        ("unified", {"d": None}, "d", "dict"),
        ("unified", {"adjust_threshold": True}, "adjust_threshold", "int"),
        ("unified", {"adjust_threshold": np.float64(2.0)}, "adjust_threshold", "int"),
        ("unified", {"history": []}, "history", "dict"),
    ],
)
def test_type_refusals(kind, kw, name, expected):
    cls, args = _minimal(kind)
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got "):
        cls(**{**args, **kw})


@pytest.mark.parametrize("kind", ["lightweight", "unified"])
def test_from_dict_takes_exactly_a_dict(kind):
    cls, _ = _minimal(kind)
    with pytest.raises(TypeError, match="Argument 'data'"):
        cls.from_dict([])


@pytest.mark.parametrize(
    "classes, key, label",
    [
        ([-1, 1], "-1", -1),
        ([1e-05, 2.0], "1e-05", 1e-05),
        ([0.5, 2.0], "2.0", 2.0),
        ([True, False], "true", True),
        (["a", "b"], "a", "a"),
        ([0, 1], 1, 1),
    ],
)
def test_restore_label_reads_the_text_forms_of_the_classes(classes, key, label):
    got = SensitivityEstimatorBase._restore_label(key, classes)
    assert got == label and type(got) is type(label)


def test_restore_label_refuses_unknown_keys():
    with pytest.raises(ValueError, match=r"^Class x not in \['a', 'b'\]$"):
        SensitivityEstimatorBase._restore_label("x", ["a", "b"])
    with pytest.raises(ValueError, match=r"^Class 3 not in \[0, 1\]$"):
        SensitivityEstimatorBase._restore_label("3", [0, 1])


# -- the shared settings: every entry point's signature and help as they were written out one by one

_CTOR = (
    "sampling_ratios, history=None, sliding_window_size=None, adjust_threshold=1000000, auto_adjust=True, "
    "adjustment_strength=0.1, adjust_history=None, random_state=None"
)
_BUILD = (
    "percent=1, percent_step=0.1, percent_n_steps=5, sliding_window_size=None, adjust_threshold=1000000, "
    "auto_adjust=True, adjustment_strength=0.1, random_state=None"
)


@pytest.mark.parametrize(
    "cls_name, method, expected",
    [
        ("SensitivityEstimatorBase", "__init__", "(self, *, " + _CTOR + ")"),
        ("SensitivityEstimatorUnified", "__init__", "(self, d, " + _CTOR + ")"),
        ("SensitivityEstimatorUnified", "from_sensitivities", "(d, sensitivities, y, " + _BUILD + ")"),
        ("SensitivityEstimatorUnified", "from_coreset", "(coreset, sensitivities=None, y=None, " + _BUILD + ")"),
        ("SensitivityEstimatorLightweight", "__init__", "(self, mu, di_sum, w_sum, " + _CTOR + ")"),
        (
            "SensitivityEstimatorLightweight",
            "from_sensitivities",
            "(mu, di_sum, w_sum, sensitivities, y=None, " + _BUILD + ")",
        ),
        ("SensitivityEstimatorLightweight", "from_coreset", "(coreset, sensitivities=None, y=None, " + _BUILD + ")"),
    ],
)
def test_entry_points_show_every_setting(cls_name, method, expected):
    import inspect
    import pydoc

    from veltrane.core.estimator import _base, lightweight, unified

    module = {"Base": _base, "Unified": unified, "Lightweight": lightweight}[cls_name[len("SensitivityEstimator") :]]
    cls = getattr(module, cls_name)
    func = getattr(cls, method)
    assert str(inspect.signature(func)) == expected
    # help() shows the signature it is called with
    assert method + expected in " ".join(pydoc.render_doc(cls, renderer=pydoc.plaintext).split())


def test_settings_given_by_position_reach_their_places():
    from veltrane.core.estimator.unified import SensitivityEstimatorUnified

    sens, y = np.arange(1.0, 11.0), np.array([0, 1] * 5)
    est = SensitivityEstimatorUnified.from_sensitivities({}, sens, y, 20, 5, 1, 4, 7, False, 1)
    assert est.sampling_ratios["percents"] == [[15.0, 20.0, 25.0]] * 2
    assert (est.sliding_window_size, est.adjust_threshold, est.auto_adjust) == (4, 7, False)
    assert type(est.adjustment_strength) is float and est.adjustment_strength == 1.0
    table = est.sampling_ratios
    again = SensitivityEstimatorUnified({}, table, {"classes": [], "values": []}, 3, 9, False, 0.5, {"tables": []})
    assert (again.sliding_window_size, again.adjust_threshold, again.auto_adjust, again.adjustment_strength) == (
        3,
        9,
        False,
        0.5,
    )
    with pytest.raises(TypeError):
        SensitivityEstimatorBase(table)  # the base takes its settings by keyword only
    with pytest.raises(TypeError, match="multiple values for argument 'percent'"):
        SensitivityEstimatorUnified.from_sensitivities({}, sens, y, 20, percent=5)


@pytest.mark.parametrize(
    "kw, name",
    [
        # real numbers are converted as the arguments are read, before any exact-type test
        ({"d": None, "sampling_ratios": None, "adjustment_strength": None}, None),
        ({"d": None, "sampling_ratios": None}, "d"),  # the estimator's own state before the shared settings
        ({"d": {}, "sampling_ratios": None, "history": 1}, "sampling_ratios"),
        ({"d": {}, "sampling_ratios": {}, "history": 1, "adjust_threshold": None}, "history"),
    ],
)
def test_constructor_checks_run_in_documented_order(kw, name):
    from veltrane.core.estimator.unified import SensitivityEstimatorUnified

    with pytest.raises(TypeError) as e:
        SensitivityEstimatorUnified(**kw)
    if name is None:
        assert "float()" in str(e.value)
    else:
        assert str(e.value).startswith(f"Argument '{name}' has incorrect type")


@pytest.mark.parametrize(
    "kw, name",
    [
        ({"d": None, "percent_n_steps": 1.0, "percent_step": None}, None),
        ({"d": None, "percent_n_steps": 1.0}, "d"),
        ({"percent_n_steps": 1.0, "sliding_window_size": 1.0}, "percent_n_steps"),
        ({"sliding_window_size": 1.0, "adjust_threshold": None}, "sliding_window_size"),
        ({"adjust_threshold": True}, "adjust_threshold"),
    ],
)
def test_from_sensitivities_checks_run_in_documented_order(kw, name):
    from veltrane.core.estimator.unified import SensitivityEstimatorUnified

    args = {"d": {}, "sensitivities": np.ones(2), "y": np.array([0, 1]), **kw}
    with pytest.raises(TypeError) as e:
        SensitivityEstimatorUnified.from_sensitivities(**args)
    if name is None:
        assert "float()" in str(e.value)
    else:
        assert str(e.value).startswith(f"Argument '{name}' has incorrect type")
