"""Kept for the names imported from here and the objects pickled under it: this module is
``veltrane.services._build.road`` (the build road) itself."""

import sys

from veltrane.services._build import road as _moved

sys.modules[__name__] = _moved
