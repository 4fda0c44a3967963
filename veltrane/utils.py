"""Small utilities shared by the whole package."""

import functools
import warnings

__all__ = ["user_warning", "telemetry", "unsupported_method_in", "colored"]

_COLOURS = {
    "black": 30,
    "red": 31,
    "green": 32,
    "yellow": 33,
    "blue": 34,
    "magenta": 35,
    "cyan": 36,
    "white": 37,
}


def user_warning(message):
    """Report a soft problem to the user; processing continues."""
    warnings.warn(str(message), UserWarning, stacklevel=2)


def telemetry(func):
    """Mark a public operation for usage reporting.

    Nothing is collected or sent: arguments, results and exceptions pass through unchanged.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def unsupported_method_in(class_name):
    """Decorator factory: the wrapped operation raises, naming the class that does not offer it."""

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            raise NotImplementedError(f"{func.__name__} is not supported in {class_name}")

        return wrapper

    return decorator


def colored(text, colour):
    """Wrap ``text`` in the ANSI escape of ``colour`` (unknown colours leave it plain)."""
    code = _COLOURS.get(str(colour).lower())
    if code is None:
        return str(text)
    return f"\033[{code}m{text}\033[0m"
