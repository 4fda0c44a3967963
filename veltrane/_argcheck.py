"""One rule for typed parameters, shared by every module.

A parameter annotated with ``int``, ``float``, ``str``, ``bool``, ``dict``, ``list`` or ``tuple`` accepts a value
of that type or ``None``; a numpy scalar counts as the Python type it stands for and is handed on as that type:

- ``int``: every integer (``numbers.Integral``: ``int``, ``np.int64``, ``mask.sum()``), handed on as a plain
  ``int``, but not a flag (``True`` is not a count);
- ``float``: every real number that is not an integer (``float``, ``np.float64``, ``np.float32``), handed on as
  a plain ``float``; an integer is refused, because where a parameter takes both an integer means a count and a
  real a share;
- ``bool``: ``True``, ``False`` and ``np.bool_``, handed on as a plain ``bool``;
- ``str``: text and ``np.str_``, handed on as a plain ``str``;
- ``dict``, ``list``, ``tuple``: exactly that type (subclasses refused).

Anything else raises ``TypeError`` with the interpreter-extension wording::

    Argument 'x' has incorrect type (expected int, got bool)

A return annotated with one of those types is checked the same way and fails with ``TypeError``
"Expected dict, got int".

Compiled modules are built with annotation typing off, so their annotations are text and this checker is the only
place the rule lives; an annotation may be that text (``"int"``) or the type itself (``int``). Use it as a
decorator on functions, methods and ``__init__``::

    @typed
    def sample(self, coreset_size: int = None, order: str = "sort"): ...

``typed(..., not_none=("algorithm",))`` refuses ``None`` for the named parameters.

A parameter that takes any real number (an int, a float, a numpy scalar, anything with a numeric conversion)
goes through ``as_real``, which refuses text as the interpreter refuses it for a C ``double``. A number of worker
threads goes through ``as_n_jobs``, which reads it as scikit-learn and joblib do.
"""

import functools
import inspect
import numbers
import os
import sys

from veltrane._annotations import unquoted

__all__ = ["arg_type_error", "as_n_jobs", "as_real", "check_type", "typed"]

_TYPES = {
    "int": int,
    "float": float,
    "str": str,
    "bool": bool,
    "dict": dict,
    "list": list,
    "tuple": tuple,
    int: int,
    float: float,
    str: str,
    bool: bool,
    dict: dict,
    list: list,
    tuple: tuple,
}


def arg_type_error(name, expected, value):
    """The ``TypeError`` for parameter ``name`` that expected ``expected`` (a type or its name)."""
    exp = expected if isinstance(expected, str) else expected.__name__
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (name, exp, type(value).__name__)
    )


def as_real(value):
    """``value`` as a new ``float``; text (which ``float`` would parse) and ``None`` raise ``TypeError``."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %.200s" % type(value).__name__)
    return float(value)


def _is_integer(value):
    """An integer of any kind (numpy's included), but not a flag."""
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _accepted(value, expected):
    """``value`` as a parameter typed ``expected`` takes it (a numpy scalar as the Python type it stands for), or
    None if refused."""
    if type(value) is expected:
        return value
    if expected is int:
        return int(value) if _is_integer(value) else None
    if expected is float:
        return float(value) if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral) else None
    if expected is bool:
        return bool(value) if _is_numpy(value, "bool_") else None
    if expected is str:
        return str(value) if _is_numpy(value, "str_") else None
    return None


def _is_numpy(value, scalar_type):
    """Whether ``value`` is a numpy scalar of ``scalar_type``; numpy is not imported for it (a value can only be a
    numpy scalar once numpy is loaded), so checking arguments adds nothing to the time a module takes to load."""
    np = sys.modules.get("numpy")
    return np is not None and isinstance(value, getattr(np, scalar_type))


def check_type(name, value, expected, allow_none=True):
    """``value`` (a numpy scalar made the Python type it stands for) when it has the type ``expected`` (or is None
    and allowed); else the argument ``TypeError``."""
    if value is None and allow_none:
        return value
    accepted = _accepted(value, expected)
    if accepted is None:
        raise arg_type_error(name, expected, value)
    return accepted


def as_n_jobs(value, name="n_jobs"):
    """A number of worker threads as scikit-learn and joblib read it: None (the default), a positive count, or a
    negative one counting back from the number of CPUs (-1: all of them, -2: all but one; at least one). 0 and
    non-integers (flags, floats, text) are refused."""
    if value is None:
        return None
    n = check_type(name, value, int)
    if n == 0:
        raise ValueError("`%s` must be a positive number of workers or negative (-1: every CPU), found 0" % name)
    if n < 0:
        n = max(1, (os.cpu_count() or 1) + 1 + n)
    return n


def _checked_type(annotation):
    """The type an annotation (its text, quoted or not, or the type itself) makes ``typed`` check, or None."""
    if isinstance(annotation, str):
        return _TYPES.get(unquoted(annotation))
    return _TYPES.get(annotation) if isinstance(annotation, type) else None


def typed(func=None, *, not_none=()):
    """Check the exactly-typed parameters (and return) of ``func`` on every call."""
    if func is None:
        return functools.partial(typed, not_none=tuple(not_none))

    sig = inspect.signature(func)
    checks = []
    positional = []
    for pos, (name, param) in enumerate(sig.parameters.items()):
        if param.kind in (param.POSITIONAL_ONLY, param.POSITIONAL_OR_KEYWORD):
            positional.append(name)
        tp = _checked_type(param.annotation)
        if tp is not None and param.kind not in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            idx = pos if param.kind != param.KEYWORD_ONLY else None
            checks.append((name, idx, tp, name in not_none))
    ret_tp = _checked_type(sig.return_annotation)

    if not checks and ret_tp is None:
        return func

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        nargs = len(args)
        for name, idx, tp, refuse_none in checks:
            by_position = idx is not None and idx < nargs
            if by_position:
                value = args[idx]
            elif name in kwargs:
                value = kwargs[name]
            else:
                continue  # default value: trusted
            if value is None:
                if refuse_none:
                    raise arg_type_error(name, tp, value)
                continue
            accepted = _accepted(value, tp)
            if accepted is None:
                raise arg_type_error(name, tp, value)
            if accepted is not value:  # a numpy scalar, handed on as the Python type it stands for
                if by_position:
                    args = args[:idx] + (accepted,) + args[idx + 1 :]
                else:
                    kwargs[name] = accepted
        result = func(*args, **kwargs)
        if ret_tp is not None and result is not None and type(result) is not ret_tp:
            raise TypeError("Expected %s, got %.200s" % (ret_tp.__name__, type(result).__name__))
        return result

    wrapper.__signature__ = sig
    return wrapper
