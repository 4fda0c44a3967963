"""Kept for the names imported from here and the objects pickled under it: this module is
``veltrane.services._build.checks`` (the refusals of a build's inputs) itself."""

import sys

from veltrane.services._build import checks as _moved

sys.modules[__name__] = _moved
