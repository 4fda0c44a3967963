"""Argument checks: random states (and the bridge to scikit-learn's), parallel lengths, and numpy joins that
take ``dtype`` by keyword.

Every name is re-exported by ``veltrane.core.array_ops``.
"""

from typing import Union

import numpy as np
from numpy.random import Generator, RandomState

from veltrane._argcheck import typed


def check_random_state(random_state: Union[int, Generator] = None) -> Generator:
    """A numpy ``Generator`` from None (fresh, unseeded), an ``int`` seed, or a ``Generator`` (returned as is)."""
    if random_state is None:
        return np.random.default_rng()
    if isinstance(random_state, Generator):
        return random_state
    if isinstance(random_state, int):
        return np.random.default_rng(random_state)
    raise ValueError("Random state must be np.random.Generator or int ")


# Random-state bridge: the coreset classes carry a numpy ``Generator``; scikit-learn routines take an int seed or a
# legacy ``RandomState``.  Both directions wrap the very same bit generator (no re-seeding, no copy), so the two
# objects consume one stream and a seeded coreset stays reproducible across the scikit-learn calls it makes.


def legacy_random_state_to_rng(legacy_random_state) -> "Union[Generator, None]":
    """A new ``Generator`` drawing from the bit generator of ``legacy_random_state`` (None for None).

    Both objects share one stream: a draw through either advances the other.
    """
    if legacy_random_state is None:
        return None
    return Generator(legacy_random_state._bit_generator)


def rng_to_legacy_random_state(rng) -> "Union[RandomState, None]":
    """A new legacy ``RandomState`` drawing from the bit generator of ``rng`` (None for None).

    scikit-learn routines that refuse a ``Generator`` take the result; they then consume the same stream as ``rng``.
    """
    if rng is None:
        return None
    return RandomState(rng.bit_generator)


def sklearn_random_state(random_state):
    """The ``random_state`` to hand a scikit-learn routine on behalf of one of ours.

    None stays None: the routine then draws from numpy's global random state, as scikit-learn documents.  A legacy
    ``RandomState`` is passed through; an int or a ``Generator`` becomes a ``RandomState`` over the generator's own
    stream (an int seeds a new generator first).
    """
    if random_state is None or isinstance(random_state, RandomState):
        return random_state
    return rng_to_legacy_random_state(check_random_state(random_state))


@typed
def check_same_length(*arrays, allow_None: bool = True) -> None:
    """Raise ``ValueError`` unless every array that is not None has the length of the first such array."""
    n_arrays = len(arrays)
    if n_arrays == 1:
        return
    if n_arrays == 0:
        raise ValueError("At least one array required as input")
    length = None
    for arr in arrays:
        if arr is None:
            if not allow_None:
                raise ValueError("Found array that is None")
            continue
        if length is None:
            length = len(arr)
        elif len(arr) != length:
            raise ValueError("Arrays must have the same length. " + str(len(arr)) + " != " + str(length))


def np_hstack(tup, *, dtype=None):
    """numpy's ``hstack`` with ``dtype`` given by keyword."""
    return np.hstack(tup, dtype=dtype)


def np_concatenate(arrays, axis=None, out=None, *, dtype=None, casting="same_kind"):
    """numpy's ``concatenate`` with ``dtype`` and ``casting`` given by keyword (flattens by default)."""
    return np.concatenate(arrays, axis=axis, out=out, dtype=dtype, casting=casting)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
