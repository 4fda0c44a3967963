"""Small utilities shared by the whole package."""

import functools
import sys
import warnings
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # a decorated function keeps its signature for type checkers
    from typing import Callable, ParamSpec, TypeVar

    _P = ParamSpec("_P")
    _R = TypeVar("_R")

__all__ = ["VeltraneWarning", "user_warning", "telemetry", "unsupported_method_in", "colored", "is_interactive"]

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


class VeltraneWarning(UserWarning):
    """The category of every soft problem veltrane reports.

    Processing goes on after such a warning. Filter them with
    ``warnings.filterwarnings("ignore", category=VeltraneWarning)``.
    """


# Frames a warning is never attributed to: the package's own, and the thread-pool plumbing that runs its workers.
_INNER_MODULES = ("veltrane", "threading", "concurrent.futures")


def _is_inner(frame):
    name = frame.f_globals.get("__name__") or ""
    return any(name == m or name.startswith(m + ".") for m in _INNER_MODULES)


def _caller_stacklevel():
    """The ``stacklevel`` that makes ``warnings.warn`` called in `user_warning` name the line outside the package
    that led to the warning: the first frame, walking outwards, that is neither veltrane's nor the thread pool's.
    Compiled modules have no frames of their own, so they need no skipping. When every frame is inner (a worker
    thread), the caller of `user_warning` is named."""
    frame, level = sys._getframe(2), 2  # the caller of user_warning, which stacklevel 2 names
    while frame is not None and _is_inner(frame):
        frame, level = frame.f_back, level + 1
    return 2 if frame is None else level


def user_warning(message):
    """Report a soft problem to the user as a `VeltraneWarning`; processing continues.

    The warning names the line outside the package that led to it: the first caller, walking outwards, that is
    neither veltrane's own code nor the worker pool's.

    Parameters
    ----------
    message : str
        What went wrong and what was done instead (other objects are shown as their text).
    """
    warnings.warn(str(message), VeltraneWarning, stacklevel=_caller_stacklevel())


def telemetry(func: "Callable[_P, _R]") -> "Callable[_P, _R]":
    """Mark a public operation for usage reporting.

    Nothing is collected or sent: arguments, results and exceptions pass through unchanged.

    Parameters
    ----------
    func : callable
        The operation.

    Returns
    -------
    callable
        The operation wrapped, with its name, documentation and signature.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def unsupported_method_in(class_name: str) -> "Callable[[Callable[_P, _R]], Callable[_P, _R]]":
    """Make a decorator that turns an operation into one a class does not offer.

    Parameters
    ----------
    class_name : str
        The class named in the error.

    Returns
    -------
    callable
        The decorator: the operation it wraps raises ``NotImplementedError`` naming ``class_name`` whatever its
        arguments, and documents itself as not supported.
    """

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            raise NotImplementedError(f"{func.__name__} is not supported in {class_name}")

        wrapper.__doc__ = (
            f"Not supported in {class_name}.\n\n"
            "Parameters\n----------\n*args, **kwargs\n    Ignored.\n\n"
            "Raises\n------\nNotImplementedError\n    Always."
        )
        return wrapper

    return decorator


def colored(text, colour):
    """Colour text for a terminal or a notebook.

    Output that goes to a file, a pipe or a log collector gets the plain text, as do unknown colours.

    Parameters
    ----------
    text : str
        The text (other objects are shown as their text).
    colour : str
        One of "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white", in any letter case.

    Returns
    -------
    str
        ``text`` wrapped in the ANSI escape of ``colour`` when standard output is interactive (see
        `is_interactive`), else ``text`` as it is.
    """
    code = _COLOURS.get(str(colour).lower())
    if code is None or not is_interactive(sys.stdout):
        return str(text)
    return f"\033[{code}m{text}\033[0m"


def is_interactive(stream):
    """Tell whether a stream shows its text to a person as it comes.

    A terminal or a notebook's output area (which renders colour codes and progress bars) does; a file, a pipe,
    a log collector or a closed stream does not.

    Parameters
    ----------
    stream : file-like
        The output stream, such as ``sys.stdout``.

    Returns
    -------
    bool
        True for a terminal or a notebook's output.
    """
    if type(stream).__module__.split(".")[0] == "ipykernel":
        return True
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError, OSError):  # no such method, or a closed stream
        return False
