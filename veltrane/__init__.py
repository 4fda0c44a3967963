"""veltrane: coresets for data too big to train on whole.

Importing the package is light: subpackages load their own dependencies when they are imported.
"""

__version__ = "0.1.0"

# The kernels' instruction level setting (VELTRANE_CPU_LEVEL) is read and checked now: an unknown value stops the
# import.
from veltrane import _cpu_level  # noqa: E402, F401
