import inspect
import threading
import warnings

import pytest

from veltrane._argcheck import typed
from veltrane.utils import VeltraneWarning, telemetry, unsupported_method_in, user_warning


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


# A function that stands for the package's own code: its module name is one of veltrane's.
_INSIDE = {"__name__": "veltrane._inside", "user_warning": user_warning}
exec(
    compile(
        "def warn():\n    user_warning('soft problem')\n\n\ndef warn_twice_removed():\n    warn()\n",
        "veltrane/_inside.py",
        "exec",
    ),
    _INSIDE,
)


def _caught(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert len(caught) == 1
    return caught[0]


@pytest.mark.parametrize("inner", ["warn", "warn_twice_removed"])
def test_a_warning_names_the_line_outside_the_package(inner):
    line = inspect.currentframe().f_lineno + 1
    w = _caught(lambda: _INSIDE[inner]())
    assert issubclass(w.category, VeltraneWarning) and issubclass(VeltraneWarning, UserWarning)
    assert (w.filename, w.lineno) == (__file__, line)


def test_a_warning_from_a_worker_thread_names_the_packages_line():
    worker = threading.Thread(target=_INSIDE["warn"])
    w = _caught(lambda: (worker.start(), worker.join()))
    assert (w.filename, w.lineno) == ("veltrane/_inside.py", 2)


@pytest.mark.usefixtures("isolated_config")
def test_a_services_warning_names_the_users_line(rng):
    from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

    X = rng.normal(size=(300, 3))
    service = CoresetTreeServiceLR(optimized_for="cleaning")
    service.build(X, X @ [1.0, 2.0, 3.0])
    line = inspect.currentframe().f_lineno + 1
    w = _caught(lambda: service.fit())
    assert "not built for training" in str(w.message) and w.category is VeltraneWarning
    assert (w.filename, w.lineno) == (__file__, line)
