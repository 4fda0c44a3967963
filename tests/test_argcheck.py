import numpy as np
import pytest

from veltrane._argcheck import typed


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
        ("i", np.int64(1), "int", "int64"),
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
