"""The scientific stack every service builds on (NumPy, SciPy, pandas, scikit-learn), imported from a roomy frame.

CPython keeps the frames of Python functions on a stack of 16 KiB chunks and frees a chunk as soon as the frames in
it return. An import made deep inside the package's own imports runs near a chunk's end, where a function called
many times takes a fresh chunk and gives it back on every call: importing a tree service paid some 11,000 of them
(a mmap, a munmap and page faults each), 0.2 s of CPU of a 1.6 s import. Called from a frame of 60 KB, which the
interpreter places at the start of a chunk of 128 KiB, the whole import runs inside the 70 KB left of it.

The service packages and the coreset package load their part of the stack (`load`) before anything else.
"""

import importlib

# what every coreset module loads, and what every service loads besides (a service's or a coreset's own model adds
# its scikit-learn module)
CORESETS = ("numpy", "scipy.sparse", "pandas", "sklearn.base")
SERVICES = CORESETS + ("sklearn.metrics", "sklearn.model_selection", "sklearn.preprocessing")

# Slots the roomy frame reserves (8 bytes each). The interpreter gives a frame that does not fit the current chunk a
# chunk of 16 KiB doubled until it holds the frame and 1,000 slots more: 7,500 slots take 128 KiB, just over the
# 64 KiB limit, and leave the most of it to the frames the import calls.
ROOMY_SLOTS = 7_500


def _call(function):
    return function()


_call.__code__ = _call.__code__.replace(co_stacksize=ROOMY_SLOTS)


def load(modules):
    """Import ``modules`` (names, in order) from the roomy frame; those imported already cost a look-up."""
    _call(lambda: [importlib.import_module(name) for name in modules])
