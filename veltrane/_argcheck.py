"""One rule for typed parameters, shared by every module.

A parameter annotated with ``int``, ``float``, ``str``, ``bool``, ``dict``, ``list`` or ``tuple`` accepts exactly
that type (subclasses refused, so ``True`` is not an ``int`` and ``np.float64`` is not a ``float``) or ``None``;
anything else raises ``TypeError`` with the interpreter-extension wording::

    Argument 'x' has incorrect type (expected int, got bool)

A return annotated with one of those types is checked the same way and fails with ``TypeError``
"Expected dict, got int".

Compiled modules are built with annotation typing off, so their annotations are plain text and this checker
is the only place the rule lives.  Use it as a decorator on functions, methods and ``__init__``::

    @typed
    def sample(self, coreset_size: int = None, order: str = "sort"): ...

``typed(..., not_none=("algorithm",))`` refuses ``None`` for the named parameters.

A parameter that takes any real number (an int, a float, a numpy scalar, anything with a numeric conversion)
goes through ``as_real``, which refuses text as the interpreter refuses it for a C ``double``.
"""

import functools
import inspect

__all__ = ["typed", "check_type", "arg_type_error", "as_real"]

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
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (name, exp, type(value).__name__)
    )


def as_real(value):
    """``value`` as a new ``float``; text (which ``float`` would parse) and ``None`` raise ``TypeError``."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %.200s" % type(value).__name__)
    return float(value)


def check_type(name, value, expected, allow_none=True):
    """Raise the argument ``TypeError`` unless ``type(value) is expected`` (or value is None and allowed)."""
    if value is None and allow_none:
        return value
    if type(value) is not expected:
        raise arg_type_error(name, expected, value)
    return value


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
        tp = _TYPES.get(param.annotation) if param.annotation is not param.empty else None
        if tp is not None and param.kind not in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
            idx = pos if param.kind != param.KEYWORD_ONLY else None
            checks.append((name, idx, tp, name in not_none))
    ret_tp = _TYPES.get(sig.return_annotation) if sig.return_annotation is not sig.empty else None

    if not checks and ret_tp is None:
        return func

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        nargs = len(args)
        for name, idx, tp, refuse_none in checks:
            if idx is not None and idx < nargs:
                value = args[idx]
            elif name in kwargs:
                value = kwargs[name]
            else:
                continue  # default value: trusted
            if value is None:
                if refuse_none:
                    raise arg_type_error(name, tp, value)
                continue
            if type(value) is not tp:
                raise arg_type_error(name, tp, value)
        result = func(*args, **kwargs)
        if ret_tp is not None and result is not None and type(result) is not ret_tp:
            raise TypeError("Expected %s, got %.200s" % (ret_tp.__name__, type(result).__name__))
        return result

    wrapper.__signature__ = sig
    return wrapper
