"""veltrane: coresets for data too big to train on whole.

Importing the package is light: subpackages load their own dependencies when they are imported.
"""

__version__ = "0.1.0"
