"""Kept for the names imported from here and the objects pickled under it: this module is
``veltrane.services._build.undo`` (the change and undo of a tree service) itself."""

import sys

from veltrane.services._build import undo as _moved

sys.modules[__name__] = _moved
