"""Array and index primitives used throughout the package."""
