import os

import numpy as np
import pytest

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
        ("f", np.float64(1.0), "float", "float64"),
        ("s", b"x", "str", "bytes"),
        ("d", [], "dict", "list"),
        ("lst", (), "list", "tuple"),
        ("b", 1, "bool", "int"),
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


@pytest.mark.parametrize("value, expected", [(None, None), (1, 1), (np.int64(4), 4), (-1, os.cpu_count() or 1),
                                             (-10**6, 1)])
def test_n_jobs_read_as_scikit_learn_reads_it(value, expected):
    assert as_n_jobs(value) == expected


@pytest.mark.parametrize("value, error, got", [("4", TypeError, "str"), (2.5, TypeError, "float"),
                                               (True, TypeError, "bool"), (0, ValueError, None)])
def test_n_jobs_refused(value, error, got):
    with pytest.raises(error) as exc:
        as_n_jobs(value)
    if got:
        assert str(exc.value) == MSG.format("n_jobs", "int", got)
    else:
        assert "found 0" in str(exc.value)
