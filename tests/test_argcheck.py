import fractions
import os

import numpy as np
import pytest

from veltrane._annotations import AnnotationText
from veltrane._argcheck import as_n_jobs, check_type, typed


@typed
def takes(i: int = None, f: float = None, s: str = None, d: dict = None, lst: list = None, b: bool = None):
    return i, f, s, d, lst, b


@typed(not_none=("i",))
def strict(i: int = 1):
    return i


@typed
def returns_dict(x) -> dict:
    return x


MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize(
    "name, value, expected, got",
    [
        ("i", True, "int", "bool"),
        ("i", 1.0, "int", "float"),
        ("i", np.bool_(True), "int", "bool"),
        ("i", "4", "int", "str"),
        ("f", 1, "float", "int"),
        ("f", np.int64(1), "float", "int64"),
        ("f", True, "float", "bool"),
        ("f", "0.5", "float", "str"),
        ("s", b"x", "str", "bytes"),
        ("d", [], "dict", "list"),
        ("lst", (), "list", "tuple"),
        ("b", 1, "bool", "int"),
        ("b", "True", "bool", "str"),
        ("s", np.bytes_(b"x"), "str", "bytes_"),
    ],
)
def test_exact_types_refused_with_extension_message(name, value, expected, got):
    with pytest.raises(TypeError) as exc:
        takes(**{name: value})
    assert str(exc.value) == MSG.format(name, expected, got)


def test_exact_types_and_none_accepted_positionally_and_by_keyword():
    assert takes(1, 1.5, "a", {}, [], False) == (1, 1.5, "a", {}, [], False)
    assert takes(None, None, None, None, None, None) == (None,) * 6


def test_not_none_refuses_none():
    with pytest.raises(TypeError, match=r"expected int, got NoneType"):
        strict(None)
    assert strict() == 1


def test_return_type_message():
    assert returns_dict({"a": 1}) == {"a": 1}
    with pytest.raises(TypeError, match=r"^Expected dict, got int$"):
        returns_dict(1)


@pytest.mark.parametrize("value", [np.int64(3), np.int32(3), np.uint8(3), np.array([1, 1, 1]).sum()])
def test_integers_of_every_kind_accepted_as_plain_int(value):
    by_keyword, by_position = takes(i=value)[0], takes(value)[0]
    assert type(by_keyword) is int and type(by_position) is int and by_keyword == by_position == 3
    assert type(check_type("i", value, int)) is int


@pytest.mark.parametrize(
    "value, expected", [(None, None), (1, 1), (np.int64(4), 4), (-1, os.cpu_count() or 1), (-(10**6), 1)]
)
def test_n_jobs_read_as_scikit_learn_reads_it(value, expected):
    assert as_n_jobs(value) == expected


@pytest.mark.parametrize(
    "value, error, got",
    [("4", TypeError, "str"), (2.5, TypeError, "float"), (True, TypeError, "bool"), (0, ValueError, None)],
)
def test_n_jobs_refused(value, error, got):
    with pytest.raises(error) as exc:
        as_n_jobs(value)
    if got:
        assert str(exc.value) == MSG.format("n_jobs", "int", got)
    else:
        assert "found 0" in str(exc.value)


# (annotation, value, what the function receives); the received value has exactly the Python type named
ACCEPTED = [
    (int, 3, 3),
    (int, np.int64(3), 3),
    (int, np.uint8(3), 3),
    (float, 0.1, 0.1),
    (float, np.float64(0.1), 0.1),
    (float, np.float32(0.5), 0.5),
    (float, np.float16(0.25), 0.25),
    (float, fractions.Fraction(1, 4), 0.25),
    (bool, True, True),
    (bool, np.bool_(False), False),
    (bool, np.array([1, 2]).any(), True),
    (str, "a", "a"),
    (str, np.str_("a"), "a"),
    (str, np.array(["ab"])[0], "ab"),
    (dict, {"a": 1}, {"a": 1}),
    (list, [1], [1]),
    (tuple, (1,), (1,)),
]


def _receiver(annotation):
    """A checked function taking one parameter ``x`` annotated with ``annotation``."""

    def receive(x=None):
        return x

    receive.__annotations__ = {"x": annotation}
    return typed(receive)


# the ways an annotation reaches the checker: the type, the text a compiled module keeps (with the source's quotes
# when the source quoted it), that text made readable
ANNOTATION_FORMS = [
    lambda tp: tp,
    lambda tp: tp.__name__,
    lambda tp: f"'{tp.__name__}'",
    lambda tp: AnnotationText(tp.__name__),
]
FORM_IDS = ["type", "text", "quoted-text", "readable-text"]


@pytest.mark.parametrize("form", ANNOTATION_FORMS, ids=FORM_IDS)
@pytest.mark.parametrize(
    "annotation, value, received", ACCEPTED, ids=[f"{a.__name__}-{type(v).__name__}" for a, v, _ in ACCEPTED]
)
def test_numpy_scalars_taken_as_the_python_type_they_stand_for(form, annotation, value, received):
    receive = _receiver(form(annotation))
    for got in (receive(value), receive(x=value), check_type("x", value, annotation)):
        assert type(got) is annotation and got == received


@pytest.mark.parametrize("form", ANNOTATION_FORMS, ids=FORM_IDS)
@pytest.mark.parametrize(
    "annotation, value", [(float, 1), (float, np.int32(1)), (int, np.float64(1.0)), (bool, 0), (str, b"a"), (dict, [])]
)
def test_every_annotation_form_refuses_the_same_values(form, annotation, value):
    with pytest.raises(TypeError, match=f"^Argument 'x' has incorrect type \\(expected {annotation.__name__}, got "):
        _receiver(form(annotation))(value)
    with pytest.raises(TypeError, match=r"^Argument 'x' has incorrect type"):
        check_type("x", value, annotation)


def test_an_annotation_that_is_no_plain_type_is_not_checked():
    for annotation in ("Optional[int]", "np.ndarray", np.ndarray, ["int"]):
        assert _receiver(annotation)("anything") == "anything"


# the analytics service keeps no rows for validation: its ratio is always 0
@pytest.mark.parametrize(
    "family, ratio",
    [
        ("lg.CoresetTreeServiceLG", 0.25),
        ("lr.CoresetTreeServiceLR", 0.25),
        ("dtc.CoresetTreeServiceDTC", 0.25),
        ("dtr.CoresetTreeServiceDTR", 0.25),
        ("kmeans.CoresetTreeServiceKMeans", 0.25),
        ("analytics.CoresetTreeServiceAnalytics", 0.0),
    ],
)
def test_a_service_takes_numpy_scalars_as_python_numbers(family, ratio, tmp_path):
    import importlib

    module, name = family.rsplit(".", 1)
    cls = getattr(importlib.import_module("veltrane.services.coreset_tree." + module), name)
    service = cls(
        optimized_for="training",
        chunk_sample_ratio=np.float64(0.25),
        n_instances=np.int64(1000),
        max_memory_gb=np.int32(2),
        working_directory=str(tmp_path),
    )
    assert type(service.chunk_sample_ratio) is float and service.chunk_sample_ratio == ratio
    assert type(service.n_instances) is int and type(service.max_memory_gb) is int
