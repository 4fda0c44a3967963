"""Kept for the names imported from here and the objects pickled under it: this module is
``veltrane.services._build.sources`` (the sources a build reads) itself."""

import sys

from veltrane.services._build import sources as _moved

sys.modules[__name__] = _moved
