"""
Entry point script for the veltrane-init command.
"""

from veltrane.cli import main

__all__ = ["main"]

if __name__ == "__main__":
    main()
