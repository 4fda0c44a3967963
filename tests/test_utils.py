import inspect

import pytest

from veltrane._argcheck import typed
from veltrane.utils import telemetry, unsupported_method_in


class Service:
    @telemetry
    @typed
    def __init__(self, *, k: int = 2, name=None):
        self.k = k

    @telemetry
    def get(self, a, b=1):
        return a + b


def test_telemetry_is_transparent():
    assert list(inspect.signature(Service.__init__).parameters) == ["self", "k", "name"]
    assert Service.get.__name__ == "get"
    assert Service().get(1, b=2) == 3
    with pytest.raises(TypeError, match=r"Argument 'k' has incorrect type \(expected int, got bool\)"):
        Service(k=True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        Service(x=1)


def test_unsupported_method_names_the_class():
    class Analytics:
        @unsupported_method_in("Analytics")
        def fit(self):
            pass

    with pytest.raises(NotImplementedError, match="fit is not supported in Analytics"):
        Analytics().fit()
