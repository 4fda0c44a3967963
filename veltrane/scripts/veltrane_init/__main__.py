"""``python -m veltrane.scripts.veltrane_init``: runs the veltrane-init command and exits with its status (a
compiled module cannot be run as the main program itself)."""

import sys

from veltrane.scripts.veltrane_init import main

sys.exit(main())
