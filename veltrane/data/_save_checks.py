"""What a load checks in a saved data file: the code lives in ``veltrane._saves.checks``."""

from veltrane._saves.checks import check_hdf5_file, check_sqlite_file, is_zone_name

__all__ = ["check_hdf5_file", "check_sqlite_file", "is_zone_name"]
