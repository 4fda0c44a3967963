"""Small utilities shared by the whole package."""

import functools
import sys
import warnings

__all__ = ["user_warning", "telemetry", "unsupported_method_in", "colored", "is_interactive"]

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
    """Wrap ``text`` in the ANSI escape of ``colour`` when standard output is interactive (`is_interactive`).

    Output that goes to a file, a pipe or a log collector gets the plain text, as do unknown colours.
    """
    code = _COLOURS.get(str(colour).lower())
    if code is None or not is_interactive(sys.stdout):
        return str(text)
    return f"\033[{code}m{text}\033[0m"


def is_interactive(stream):
    """Whether ``stream`` shows its text to a person as it comes: a terminal, or a notebook's output area (which
    renders colour codes and progress bars). A file, a pipe or a log collector is not."""
    if type(stream).__module__.split(".")[0] == "ipykernel":
        return True
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError, OSError):  # no such method, or a closed stream
        return False
