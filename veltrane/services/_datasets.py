"""Kept for the names imported from here and the objects pickled under it: this module is
``veltrane.services._build.datasets`` (the steps that normalise and check a build's rows) itself."""

import sys

from veltrane.services._build import datasets as _moved

sys.modules[__name__] = _moved
