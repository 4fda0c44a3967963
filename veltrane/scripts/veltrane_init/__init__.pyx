"""
Entry point script for the veltrane-init command.
"""

from veltrane.cli import main

if __name__ == "__main__":
    main()
