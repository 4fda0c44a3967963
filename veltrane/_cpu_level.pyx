"""The instruction level of the compiled kernels that choose their code by the processor.

``VELTRANE_CPU_LEVEL`` caps it: ``scalar`` (the baseline x86-64 code), ``avx2`` (AVX2 and FMA) or ``avx512``
(x86-64-v4); unset or empty, the kernels run the best level the processor has. Every level gives the same bits (see
``cpp/include/veltrane/cpu_level.hpp``), so the setting changes speed only; it is read once, when the package is
imported, and an unknown value is refused then. Each compiled module holds its own cap in C++; the modules whose
kernels dispatch hand their setter to :func:`_follow` when they are imported.
"""

import os

from cpython.pycapsule cimport PyCapsule_GetPointer

LEVELS = ("scalar", "avx2", "avx512")
ENVIRONMENT_VARIABLE = "VELTRANE_CPU_LEVEL"

ctypedef int (*_CapSetter)(int) noexcept nogil


def _level_index(value):
    """The index in ``LEVELS`` of the level named ``value``; a ValueError naming the choices for any other value."""
    if isinstance(value, str) and value in LEVELS:
        return LEVELS.index(value)
    raise ValueError(f"{ENVIRONMENT_VARIABLE} must be one of {', '.join(map(repr, LEVELS))} (or unset: the best the "
                     f"processor has), not {value!r}")


_setting = os.environ.get(ENVIRONMENT_VARIABLE, "")
_cap = _level_index(_setting) if _setting else len(LEVELS) - 1
_setters = []


def _apply(setter):
    """Gives one module the cap; returns the name of the level its kernels run at now."""
    return LEVELS[(<_CapSetter>PyCapsule_GetPointer(setter, NULL))(_cap)]


def _follow(setter):
    """Caps the kernels of one compiled module (``setter``: a capsule of its ``set_cpu_cap``) now and on every later
    :func:`_set_level`."""
    _setters.append(setter)
    _apply(setter)


def detected_level():
    """The best level the processor runs (``LEVELS``)."""
    return LEVELS[detected_cpu_level()]


def level():
    """The level the dispatched kernels run at: the best the processor has, capped by the setting."""
    return LEVELS[min(_cap, detected_cpu_level())]


def _set_level(name):
    """Caps every dispatched kernel at level ``name`` (for tests that run each level in one process); returns the
    name of the cap it replaces."""
    global _cap
    previous, _cap = LEVELS[_cap], _level_index(name)
    _module_levels()
    return previous


def _module_levels():
    """The cap given again to every module that follows the setting: the level each one's kernels run at now."""
    return [_apply(setter) for setter in _setters]
